// SPDX-License-Identifier: Apache-2.0
// temp_store.cpp - the temporary drive for tests that write real files.
#include "temp_store.h"

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace tavtest {

const char TempStore::kSharedRoot[] = "C:\\Program Files\\NPKI\\SignKorea\\User";

namespace {
std::string MakeTempDirectory() {
    fs::path base = fs::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path p = base / ("tav-store-" + std::to_string(rand()) + "-" + std::to_string(attempt));
        std::error_code ec;
        // create_directory returns true only when it made the directory itself, so a name already
        // taken, say by another test process, leads to the next attempt and no directory is
        // shared.
        if (fs::create_directory(p, ec)) return p.string();
    }
    throw std::runtime_error("cannot create a temporary directory");
}

void SetEnv(const char *name, const std::string &value) {
#if defined(_WIN32)
    _putenv_s(name, value.c_str());
#else
    setenv(name, value.c_str(), 1);
#endif
}
}  // namespace

TempStore::TempStore(const std::string &user, bool perUserParents) : user_(user) {
    root_ = MakeTempDirectory();
    // The old value is copied before SetEnv, which may invalidate the pointer from getenv. The
    // flag tells a variable that was unset from one that was set but empty, so the destructor can
    // restore either.
    if (const char *prev = getenv("TAV_DRIVE_ROOT")) {
        hadDriveRoot_ = true;
        previousDriveRoot_ = prev;
    }
    SetEnv("TAV_DRIVE_ROOT", root_);
    std::error_code ec;
    // The directory standing for drive C, in lower case as HostPath spells it. Each call here
    // makes a single level, so parents must come before their children.
    fs::create_directory(root_ + "/c", ec);
    MakeDirectory("C:\\Program Files");
    MakeDirectory("C:\\Users");
    MakeDirectory("C:\\Users\\" + user);
    MakeDirectory("C:\\Users\\" + user + "\\AppData");
    MakeDirectory("C:\\Users\\" + user + "\\AppData\\LocalLow");
    if (perUserParents) {
        MakeDirectory("C:\\Users\\" + user + "\\AppData\\LocalLow\\NPKI");
        MakeDirectory("C:\\Users\\" + user + "\\AppData\\LocalLow\\NPKI\\SignKorea");
    }
}

TempStore::~TempStore() {
    std::error_code ec;
    // The error code form keeps a failed removal from throwing out of the destructor, and the
    // variable is still restored afterwards.
    fs::remove_all(root_, ec);
    if (hadDriveRoot_) {
        SetEnv("TAV_DRIVE_ROOT", previousDriveRoot_);
    } else {
#if defined(_WIN32)
        _putenv_s("TAV_DRIVE_ROOT", "");
#else
        unsetenv("TAV_DRIVE_ROOT");
#endif
    }
}

std::string TempStore::HostPath(const std::string &windowsPath) const {
    size_t colon = windowsPath.find(':');
    if (colon == std::string::npos) throw std::invalid_argument("not a drive path: " + windowsPath);
    std::string drive = windowsPath.substr(0, colon);
    // Only the drive letter is lowered; the rest keeps its case, which counts on a case-sensitive
    // file system. "C:\Users\kim" becomes root_ + "/c/Users/kim".
    std::transform(drive.begin(), drive.end(), drive.begin(), [](char c) {
        return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    });
    std::string rest = windowsPath.substr(colon + 1);
    std::replace(rest.begin(), rest.end(), '\\', '/');
    return root_ + "/" + drive + rest;
}

bool TempStore::Exists(const std::string &p) const {
    std::error_code ec;
    // A file system error reads as "does not exist", but a path without a colon still throws from
    // HostPath.
    return fs::exists(HostPath(p), ec);
}

bool TempStore::IsDirectory(const std::string &p) const {
    std::error_code ec;
    return fs::is_directory(HostPath(p), ec);
}

std::string TempStore::Read(const std::string &p) const {
    std::ifstream in(HostPath(p), std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + p);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void TempStore::Write(const std::string &p, const std::string &bytes) const {
    // Replaces earlier contents. The parent directory must already exist, otherwise the open fails
    // and the call throws.
    std::ofstream out(HostPath(p), std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + p);
    out << bytes;
}

void TempStore::MakeDirectory(const std::string &p) const {
    std::error_code ec;
    // Errors are dropped: an existing directory is fine, but with a missing parent nothing is
    // created and the caller is not told.
    fs::create_directory(HostPath(p), ec);
}

void TempStore::Hide(const std::string &p) {
    std::error_code ec;
    // Removes a file or an empty directory. A directory with contents sets ec and throws; a path
    // that is already absent is no error.
    fs::remove(HostPath(p), ec);
    if (ec) throw std::runtime_error("cannot remove " + p);
}

bool TempStore::KeepsName(const std::string &) { return true; }

std::vector<std::string> TempStore::Tree() const {
    std::vector<std::string> out;
    for (const auto &entry : fs::recursive_directory_iterator(root_)) {
        std::string rel = fs::relative(entry.path(), root_).generic_string();
        // An entry directly under the root has no slash and is the drive itself: "c" becomes
        // "C:\", while "c/Users" becomes "C:\Users\".
        size_t slash = rel.find('/');
        std::string drive = rel.substr(0, slash);
        std::transform(drive.begin(), drive.end(), drive.begin(), [](char c) {
            return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
        });
        std::string rest = slash == std::string::npos ? "" : rel.substr(slash);
        std::replace(rest.begin(), rest.end(), '/', '\\');
        std::string win = drive + ":" + rest;
        if (entry.is_directory()) win += "\\";
        out.push_back(win);
    }
    // Directory iteration has no fixed order, so the list is sorted to let tests compare whole
    // trees.
    std::sort(out.begin(), out.end());
    return out;
}

std::string TempStore::PerUserRoot() const {
    return "C:\\Users\\" + user_ + "\\AppData\\LocalLow\\NPKI\\SignKorea\\User";
}

std::string TempStore::SharedFolder(const std::string &folder) const {
    return std::string(kSharedRoot) + "\\" + folder;
}

std::string TempStore::PerUserFolder(const std::string &folder) const {
    return PerUserRoot() + "\\" + folder;
}

}  // namespace tavtest
