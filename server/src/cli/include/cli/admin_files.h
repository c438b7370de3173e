// SPDX-License-Identifier: Apache-2.0
// The files the admin subcommands read and write: certificate folders on
// the way in (import) and out (export), and copies of SQLite databases.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <string>

namespace tav::cli {

inline constexpr const char* kKeyFile = "signPri.key";
inline constexpr const char* kCertFile = "signCert.der";
inline constexpr std::size_t kMaxFileBytes = 1024 * 1024;

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The user's certificate files, from a folder an operator names but anyone
// may have filled: a symbolic link (to /etc/shadow, say) is refused rather
// than followed, and so is anything but a regular file (a FIFO would hang
// the read, a device would never end).
bool read_folder_file(int dir_fd, const std::string& dir, const char* name, std::string& out, std::string& error);

bool write_all(int fd, const std::string& bytes);

std::string without_trailing_slashes(std::string path);
std::string last_component(const std::string& dir);

// DIR/FOLDER/signPri.key and signCert.der, owner-only and synced; DIR is
// made when missing and may not be a link, FOLDER must not exist. On any
// failure nothing it made is left. written: the folder's path.
bool export_files(const std::string& dir_arg, const std::string& folder_name, const std::string& key_der,
                  const std::string& cert_der, std::string& written, std::string& error);

bool same_file(const struct stat& a, const struct stat& b);

// A copy of an SQLite database that is not a tav-server one, for backup
// --force: the store would add its tables to the source first.
bool copy_any_sqlite(const std::string& source, const std::string& target, std::string& error);

}  // namespace tav::cli
