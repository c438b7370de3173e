// SPDX-License-Identifier: Apache-2.0
// robust_support.cpp - sandbox, snapshots, descriptors, leak checks.
#include "robust_support.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#if defined(__SANITIZE_ADDRESS__)
#define TAV_HAVE_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TAV_HAVE_LSAN 1
#endif
#endif
#if defined(TAV_HAVE_LSAN)
#include <sanitizer/lsan_interface.h>
#endif

namespace fs = std::filesystem;

namespace tavtest {

namespace {

void WriteHostFile(const fs::path &p, const std::string &bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::string MakeOuter() {
    std::string pattern = (fs::temp_directory_path() / "tav-robust-XXXXXX").string();
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!mkdtemp(buffer.data())) throw std::runtime_error("mkdtemp failed");
    return buffer.data();
}

// TempStore puts its drive into the temporary directory; pointing TMPDIR
// at the sandbox for its construction puts the drive inside the sandbox.
class TmpDirOverride {
  public:
    explicit TmpDirOverride(const std::string &dir) {
        if (const char *p = getenv("TMPDIR")) {
            had_ = true;
            previous_ = p;
        }
        setenv("TMPDIR", dir.c_str(), 1);
    }
    ~TmpDirOverride() {
        if (had_) {
            setenv("TMPDIR", previous_.c_str(), 1);
        } else {
            unsetenv("TMPDIR");
        }
    }

  private:
    bool had_ = false;
    std::string previous_;
};

}  // namespace

std::string ReadHostFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

Sandbox::Sandbox(const std::string &user) {
    outer_ = MakeOuter();
    {
        TmpDirOverride tmp(outer_);
        store_ = std::make_unique<TempStore>(user);
    }
    driveRelative_ = fs::relative(store_->root(), outer_).generic_string();

    // Beside the drive: a traversal out of the drive root would reach these.
    WriteHostFile(fs::path(outer_) / "outside.txt", "outside the drive");
    WriteHostFile(fs::path(outer_) / "signPri.key", "a key outside the drive");
    // On the drive, outside the store.
    store_->MakeDirectory("C:\\WINDOWS");
    store_->Write("C:\\WINDOWS\\win.ini", "[windows]\r\n");
    store_->MakeDirectory("C:\\Program Files\\Other");
    store_->Write("C:\\Program Files\\Other\\signPri.key", "another program's key");
    store_->Write("C:\\Users\\" + user + "\\AppData\\LocalLow\\keep.txt", "LocalLow");
    store_->Write("C:\\Users\\" + user + "\\AppData\\LocalLow\\NPKI\\SignKorea\\keep.txt",
                  "above the per-user root");
    store_->Write("C:\\CON", "a file named CON at the drive root");
}

Sandbox::~Sandbox() {
    store_.reset();
    std::error_code ec;
    fs::remove_all(outer_, ec);
}

Snapshot Sandbox::Take() const {
    Snapshot out;
    for (auto it = fs::recursive_directory_iterator(outer_);
         it != fs::recursive_directory_iterator(); ++it) {
        std::string rel = fs::relative(it->path(), outer_).generic_string();
        if (it->is_directory()) {
            out[rel] = "<dir>";
        } else {
            out[rel] = ReadHostFile(it->path().string());
        }
    }
    return out;
}

std::string Sandbox::sharedTree() const { return driveRelative_ + "/c/Program Files/NPKI"; }

std::string Sandbox::perUserRoot() const {
    return driveRelative_ + "/c/Users/" + store_->user() + "/AppData/LocalLow/NPKI/SignKorea/User";
}

bool Sandbox::InStore(const std::string &relative) const {
    for (const std::string &root : {sharedTree(), perUserRoot()}) {
        if (relative == root || relative.rfind(root + "/", 0) == 0) return true;
    }
    return false;
}

bool Sandbox::WindowsPathInStore(const std::string &path) const {
    const std::string roots[] = {
        "C:\\Program Files\\NPKI",
        "C:\\Users\\" + store_->user() + "\\AppData\\LocalLow\\NPKI\\SignKorea\\User",
    };
    for (const std::string &root : roots) {
        if (path != root && path.rfind(root + "\\", 0) != 0) continue;
        // No component below the root may climb or name the directory
        // itself.
        std::string rest = path.substr(root.size());
        size_t i = 0;
        bool clean = true;
        while (i < rest.size()) {
            size_t next = rest.find('\\', i + 1);
            std::string part = rest.substr(
                i + 1, next == std::string::npos ? std::string::npos : next - i - 1);
            if (part.empty() || part == "." || part == ".." ||
                part.find('/') != std::string::npos || part.find(':') != std::string::npos) {
                clean = false;
            }
            if (next == std::string::npos) break;
            i = next;
        }
        if (clean) return true;
    }
    return false;
}

std::vector<std::string> Sandbox::ChangedOutsideStore(const Snapshot &before,
                                                      const Snapshot &after) const {
    std::vector<std::string> out;
    for (const auto &[path, content] : before) {
        if (InStore(path)) continue;
        auto it = after.find(path);
        if (it == after.end() || it->second != content) out.push_back(path);
    }
    for (const auto &[path, content] : after) {
        if (InStore(path)) continue;
        if (!before.count(path)) out.push_back(path);
    }
    return out;
}

int OpenDescriptorCount() {
    int n = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator("/proc/self/fd", ec);
         !ec && it != fs::directory_iterator(); it.increment(ec)) {
        ++n;
    }
    return n;
}

bool LeakCheckAvailable() {
#if defined(TAV_HAVE_LSAN)
    return true;
#else
    return false;
#endif
}

bool LeaksNow() {
#if defined(TAV_HAVE_LSAN)
    return __lsan_do_recoverable_leak_check() != 0;
#else
    return false;
#endif
}

}  // namespace tavtest
