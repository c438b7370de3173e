// local_store.cpp - the store as the library's store layer forms it.
#include "local_store.h"

#include "platform/platform.h"
#include "store/store.h"

namespace tavtool {

namespace {

// The size rule of the download: larger keys go to the per-user root where
// it is in use.
constexpr size_t kPerUserKeyThreshold = 770;

// Files a certificate folder may hold: the library's three, and the key
// pair for encryption that the authority's software puts beside them.
const char *const kFolderFiles[] = {"signCert.der", "signPri.key", "CaPubs", "kmCert.der",
                                    "kmPri.key"};

}  // namespace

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
        // With two candidates the first is the per-user one, which only
        // larger keys reach; the shared one then takes only the others.
        bool perUser = candidates.size() == 2 && i == 0;
        bool larger = key.size() > kPerUserKeyThreshold;
        if (candidates.size() == 2 && perUser != larger) continue;
        double written = StoreFileWritten(keyPath);
        if (best.empty() || written > bestTime) {
            best = candidates[i];
            bestTime = written;
        }
    }
    return best;
}

std::vector<std::pair<std::string, std::vector<std::string>>> RemainsOf(const std::string &folder) {
    std::vector<std::pair<std::string, std::vector<std::string>>> out;
    for (const std::string &path : CandidateFolders(folder)) {
        if (!StorePathExists(path)) continue;
        std::vector<std::string> files;
        for (const char *name : kFolderFiles) {
            if (StorePathExists(path + "\\" + name)) files.push_back(name);
        }
        out.emplace_back(path, files);
    }
    return out;
}

}  // namespace tavtool
