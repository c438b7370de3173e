// SPDX-License-Identifier: Apache-2.0
// local_files.cpp - whole-file read and replacing write on mapped paths.
#include "local_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/drive_map.h"

namespace skc {

namespace {

// Closes a descriptor when it goes out of scope.
class Fd {
  public:
    // Takes ownership of the descriptor. A negative value is accepted and means nothing is open.
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { Close(); }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }
    // The member is set to -1 before the close, so the destructor does nothing after an explicit
    // call; closing twice could hit a number already reused by another open. The result matters to
    // ReplaceLocalFile, because a close can still report a write error.
    bool Close() {
        int fd = fd_;
        fd_ = -1;
        return fd < 0 || ::close(fd) == 0;
    }

  private:
    int fd_;
};

// On failure errno is that of the last open, which ReplaceLocalFile relies on to recognise EEXIST.
int OpenRetrying(const char *path, int flags, mode_t mode) {
    int fd;
    do {
        fd = ::open(path, flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// A write may take fewer bytes than asked: if 1000 of 3000 go out, the pointer moves on by 1000
// and the loop continues with 2000. Zero bytes succeed without a write.
bool WriteAll(int fd, const unsigned char *bytes, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, bytes, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

unsigned g_temporaryCounter = 0;

}  // namespace

bool PathExists(const std::string &path) {
    std::string mapped = tav::MapDrivePath(path.c_str());
    return !mapped.empty() && ::access(mapped.c_str(), F_OK) == 0;
}

bool ReadLocalFile(const std::string &path, std::vector<unsigned char> *bytes) {
    std::string mapped = tav::MapDrivePath(path.c_str());
    if (mapped.empty()) return false;
    Fd fd(OpenRetrying(mapped.c_str(), O_RDONLY, 0));
    if (fd.get() < 0) return false;
    struct stat st;
    // A directory can be opened for reading too, so the type is checked here. The size limit is
    // applied before the buffer is allocated.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
        static_cast<unsigned long long>(st.st_size) > kMaxFileSize) {
        return false;
    }
    std::vector<unsigned char> content(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < content.size()) {
        ssize_t n = ::read(fd.get(), content.data() + got, content.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        // End of file before the expected size means the file shrank after fstat; the resize below
        // then drops the unfilled tail.
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    content.resize(got);
    // The caller's vector changes only here, so a failed read leaves it as it was.
    bytes->swap(content);
    return true;
}

bool ReplaceLocalFile(const std::string &path, const std::vector<unsigned char> &bytes) {
    std::string target = tav::MapDrivePath(path.c_str());
    if (target.empty()) return false;
    std::string::size_type slash = target.rfind('/');
    // The temporary file goes into the target's own directory because rename cannot move a file
    // across file systems.
    std::string directory = target.substr(0, slash);

    // A name already taken (a stray file of an interrupted write) is passed
    // over; the write never goes into a file it did not create.
    std::string temporary;
    int created = -1;
    for (int attempt = 0; attempt < 64 && created < 0; ++attempt) {
        char name[40];
        // The counter moves on with each attempt, so a retry gets another name. The text takes 24
        // characters and a zero, well within the 40 bytes.
        std::snprintf(name, sizeof name, "/.skc-write-%08x.tmp", g_temporaryCounter++);
        temporary = directory + name;
        created = OpenRetrying(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (created < 0 && errno != EEXIST) return false;
    }
    if (created < 0) return false;
    Fd fd(created);
    // The data is synced before the rename, so the target's name is not given to bytes still
    // waiting to be written.
    bool ok = WriteAll(fd.get(), bytes.data(), bytes.size()) && ::fsync(fd.get()) == 0;
    // Close stands on the left so that it runs even when the write has failed.
    ok = fd.Close() && ok;
    ok = ok && ::rename(temporary.c_str(), target.c_str()) == 0;
    if (!ok) ::unlink(temporary.c_str());
    return ok;
}

}  // namespace skc
