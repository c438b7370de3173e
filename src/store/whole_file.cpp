// SPDX-License-Identifier: Apache-2.0
// whole_file.cpp - whole-file read, and whole-file write by replacement.
//
// A write never leaves a partial file at the target: the bytes go to a
// fresh temporary file in the store root (the certificate folder's
// parent), are committed, and only then replace the target.  On any
// failure the temporary file is removed and the target keeps its bytes.
// Temporary files are created exclusively under names of the form
// "~tav-write-NNNNNNNN.tmp"; a name already taken (by another process, a
// stray file of a crash, or a folder of that name) is passed over, so a
// write never goes into anything it did not create itself.
//
// A replacement is durable only once its folder is committed
// (CommitFolder): a caller writing several files of one folder does it
// once, after the last.

#include <stdio.h>
#include <string.h>

#include <new>

#include "platform/platform.h"
#include "store/store.h"

namespace tav {

namespace {

// How many temporary names are tried before a write gives up.
constexpr int kTemporaryAttempts = 64;

// The directory that holds the certificate folder that holds path: the
// path without its last two components ("" when it has fewer).
std::string StoreRootOf(const std::string &path) {
    size_t last = path.rfind('\\');
    if (last == std::string::npos || last == 0) return std::string();
    size_t parent = path.rfind('\\', last - 1);
    if (parent == std::string::npos) return std::string();
    return path.substr(0, parent);
}

// Closes a descriptor when it goes out of scope.
class Descriptor {
  public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() { Close(); }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    void Close() {
        if (fd_ >= 0) Platform().fileClose(fd_);
        fd_ = -1;
    }

  private:
    int fd_;
};

unsigned g_temporaryCounter = 0;

}  // namespace

int ReadWholeFile(const std::string &path, FileBlock *block) {
    const TavPlatform &os = Platform();
    block->bytes.reset();
    block->size = 0;
    if (!os.pathExists(path.c_str())) return -1;

    Descriptor fd(os.fileOpenRead(path.c_str()));
    if (!fd.valid()) return -1;
    uint32_t size = 0;
    if (os.fileSize(fd.get(), &size) < 0) return -1;
    if (size == 0xFFFFFFFFu) return -1;  // size + 1 must not wrap
    std::unique_ptr<unsigned char[]> bytes(new (std::nothrow) unsigned char[size + 1u]());
    if (!bytes) return -1;
    // Compatibility: one read, as the old client made; a key file that reads short is unreadable.
    // One read of the whole size; a short read is a failure, not continued.
    int got = os.fileRead(fd.get(), bytes.get(), size);
    if (got < 0 || static_cast<uint32_t>(got) != size) return -1;
    fd.Close();
    block->bytes = std::move(bytes);
    block->size = size;
    return 0;
}

int WriteWholeFile(const std::string &path, const void *block, uint32_t size) {
    const TavPlatform &os = Platform();
    std::string root = StoreRootOf(path);
    if (root.empty()) return -1;

    std::string temporary;
    int fdValue = -1;
    for (int attempt = 0; attempt < kTemporaryAttempts && fdValue < 0; ++attempt) {
        char name[48];
        snprintf(name, sizeof name, "\\~tav-write-%08x.tmp", g_temporaryCounter++);
        temporary = root + name;
        fdValue = os.fileOpenNew(temporary.c_str());
        // Only a name already taken is worth another try; a missing root
        // fails every name alike.
        if (fdValue < 0 && !os.pathExists(temporary.c_str())) return -1;
    }
    if (fdValue < 0) return -1;

    Descriptor fd(fdValue);
    bool written = true;
    if (block != nullptr && size > 0) {
        int put = os.fileWrite(fd.get(), block, size);
        written = put >= 0 && static_cast<uint32_t>(put) == size;
    }
    if (written) written = os.fileCommit(fd.get()) == 0;
    fd.Close();
    if (written) written = os.fileReplace(temporary.c_str(), path.c_str());
    if (!written) {
        os.fileDelete(temporary.c_str());
        return -1;
    }
    return 0;
}

int CommitFolder(const std::string &folderPath) {
    return Platform().directoryCommit(folderPath.c_str()) == 0 ? 0 : -1;
}

}  // namespace tav
