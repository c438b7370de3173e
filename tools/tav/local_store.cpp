// SPDX-License-Identifier: Apache-2.0
// local_store.cpp - the store as the library's store layer forms it.
#include "local_store.h"

#include <algorithm>

#include "platform/platform.h"
#include "store/store.h"

namespace tavtool {

StoreLayout LookAtStore() {
    StoreLayout s;
    s.drive = tav::WindowsDrive();
    s.user = tav::CurrentUserName();
    s.userUsable = tav::IsUsableUserName(s.user);
    s.perUserOs = tav::IsPerUserStoreOs();
    if (s.userUsable) s.perUserRoot = tav::FillTemplate(tav::kPerUserRootTemplate, s.drive, s.user);
    s.sharedRoot = tav::FillTemplate(tav::kSharedRootTemplate, s.drive);
    return s;
}

std::vector<std::string> CandidateFolders(const std::string &folder) {
    StoreLayout s = LookAtStore();
    std::vector<std::string> out;
    if (s.perUserOs && s.userUsable) {
        out.push_back(
            tav::CertificateFolderPath(tav::StoreRoot::PerUserStore, s.drive, s.user, folder));
    }
    out.push_back(tav::CertificateFolderPath(tav::StoreRoot::SharedStore, s.drive, "", folder));
    return out;
}

bool StorePathExists(const std::string &path) { return tav::Platform().pathExists(path.c_str()); }

std::string FirstMissingParent(const std::string &path) {
    std::string missing;
    std::string p = path;
    for (;;) {
        size_t cut = p.rfind('\\');
        if (cut == std::string::npos) return missing;
        p.resize(cut);
        if (StorePathExists(p)) return missing;
        missing = p;
    }
}

bool ReadStoreFile(const std::string &path, std::string *bytes) {
    tav::FileBlock block;
    if (tav::ReadWholeFile(path, &block) != 0) return false;
    bytes->assign(reinterpret_cast<const char *>(block.bytes.get()), block.size);
    return true;
}

std::string LocateDownload(const std::string &folder) {
    std::vector<std::string> candidates = CandidateFolders(folder);
    std::string best;
    double bestTime = 0;
    for (size_t i = 0; i < candidates.size(); ++i) {
        std::string keyPath = tav::CertificateFilePath(candidates[i],
                                                       tav::CertificateFile::SignPriKey);
        std::string key;
        if (!ReadStoreFile(keyPath, &key)) continue;
        // With two candidates the first is the per-user one: each takes
        // only the keys the download's rule sends to its root.
        if (candidates.size() == 2) {
            tav::StoreRoot root = i == 0 ? tav::StoreRoot::PerUserStore
                                         : tav::StoreRoot::SharedStore;
            if (tav::DownloadRoot(true, key.size()) != root) continue;
        }
        double written = StoreFileWritten(keyPath);
        if (best.empty() || written > bestTime) {
            best = candidates[i];
            bestTime = written;
        }
    }
    return best;
}

std::vector<FolderRemains> RemainsOf(const std::string &folder) {
    std::vector<FolderRemains> out;
    for (const std::string &path : CandidateFolders(folder)) {
        if (!StorePathExists(path)) continue;
        FolderRemains r;
        r.path = path;
        std::vector<std::string> known;
        for (tav::CertificateFile f : tav::kCertificateFiles) {
            known.push_back(tav::CertificateFileName(f));
            if (StorePathExists(tav::CertificateFilePath(path, f)))
                r.certificateFiles.push_back(known.back());
        }
        for (tav::CertificateFile f : tav::kKeyManagementFiles) {
            known.push_back(tav::CertificateFileName(f));
            if (StorePathExists(tav::CertificateFilePath(path, f)))
                r.keyManagementFiles.push_back(known.back());
        }
        for (const std::string &name : StoreDirectoryEntries(path)) {
            if (std::find(known.begin(), known.end(), name) == known.end())
                r.otherFiles.push_back(name);
        }
        out.push_back(r);
    }
    return out;
}

}  // namespace tavtool
