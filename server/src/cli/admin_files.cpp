// SPDX-License-Identifier: Apache-2.0
// The files the admin subcommands read and write.
#include "cli/admin_files.h"

#include <fcntl.h>
#include <sqlite3.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "storage/sqlite_backup.h"

namespace tav::cli {

bool read_folder_file(int dir_fd, const std::string& dir, const char* name, std::string& out, std::string& error) {
  const std::string path = dir + "/" + name;
  Fd f(::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (f.fd < 0) {
    error = errno == ELOOP ? path + " is a symbolic link; only a regular file is imported"
                           : "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    error = path + " is not a regular file";
    return false;
  }
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = "cannot read " + path + ": " + std::strerror(errno);
      return false;
    }
    if (n == 0) return true;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > kMaxFileBytes) {
      error = path + " is larger than a certificate file can be";
      return false;
    }
  }
}

bool write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::string without_trailing_slashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::string last_component(const std::string& dir) {
  const std::string trimmed = without_trailing_slashes(dir);
  const auto slash = trimmed.rfind('/');
  return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

namespace {

// What export wrote, removed again unless it finishes.
class ExportUndo {
 public:
  ~ExportUndo() {
    if (done_) return;
    for (const auto& f : files_) ::unlinkat(folder_fd_, f.c_str(), 0);
    if (!folder_.empty()) ::unlinkat(parent_fd_, folder_.c_str(), AT_REMOVEDIR);
    if (!parent_.empty()) ::rmdir(parent_.c_str());
  }
  void created_parent(const std::string& path) { parent_ = path; }
  void created_folder(int parent_fd, const std::string& name) {
    parent_fd_ = parent_fd;
    folder_ = name;
  }
  void created_file(int folder_fd, const std::string& name) {
    folder_fd_ = folder_fd;
    files_.push_back(name);
  }
  void finished() { done_ = true; }

 private:
  std::string parent_;
  int parent_fd_ = -1;
  std::string folder_;
  int folder_fd_ = -1;
  std::vector<std::string> files_;
  bool done_ = false;
};

}  // namespace

bool export_files(const std::string& dir_arg, const std::string& folder_name, const std::string& key_der,
                  const std::string& cert_der, std::string& written, std::string& error) {
  Fd parent;
  Fd folder;
  // Declared after the descriptors it uses, so that it runs before they
  // are closed.
  ExportUndo undo;
  const std::string dir = without_trailing_slashes(dir_arg);
  const int dir_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  parent.fd = ::open(dir.c_str(), dir_flags);
  if (parent.fd < 0 && errno == ENOENT) {
    if (::mkdir(dir.c_str(), 0700) != 0) {
      error = "cannot create " + dir + ": " + std::strerror(errno);
      return false;
    }
    undo.created_parent(dir);
    parent.fd = ::open(dir.c_str(), dir_flags);
  }
  if (parent.fd < 0) {
    error = errno == ELOOP || errno == ENOTDIR ? dir + " is a symbolic link or not a directory"
                                               : "cannot open " + dir + ": " + std::strerror(errno);
    return false;
  }
  const std::string path = dir + "/" + folder_name;
  if (::mkdirat(parent.fd, folder_name.c_str(), 0700) != 0) {
    error = errno == EEXIST ? path + " already exists; export writes only into a folder it makes"
                            : "cannot create " + path + ": " + std::strerror(errno);
    return false;
  }
  undo.created_folder(parent.fd, folder_name);
  folder.fd = ::openat(parent.fd, folder_name.c_str(), dir_flags);
  if (folder.fd < 0) {
    error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  for (const auto& [name, bytes] : {std::pair<const char*, const std::string&>{kKeyFile, key_der},
                                    std::pair<const char*, const std::string&>{kCertFile, cert_der}}) {
    Fd f(::openat(folder.fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (f.fd < 0) {
      error = "cannot create " + path + "/" + name + ": " + std::strerror(errno);
      return false;
    }
    undo.created_file(folder.fd, name);
    if (!write_all(f.fd, bytes) || ::fsync(f.fd) != 0) {
      error = "cannot write " + path + "/" + name + ": " + std::strerror(errno);
      return false;
    }
  }
  if (::fsync(folder.fd) != 0 || ::fsync(parent.fd) != 0) {
    error = "cannot sync " + path + ": " + std::strerror(errno);
    return false;
  }
  undo.finished();
  written = path;
  return true;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

bool copy_any_sqlite(const std::string& source, const std::string& target, std::string& error) {
  const std::string partial = target + ".partial";
  ::unlink(partial.c_str());
  sqlite3* from = nullptr;
  sqlite3* to = nullptr;
  bool ok = sqlite3_open_v2(source.c_str(), &from, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
            sqlite3_open_v2(partial.c_str(), &to, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) == SQLITE_OK;
  if (ok) {
    sqlite3_backup* b = sqlite3_backup_init(to, "main", from, "main");
    ok = b && sqlite3_backup_step(b, -1) == SQLITE_DONE;
    if (b) sqlite3_backup_finish(b);
  }
  if (!ok) error = std::string("cannot copy ") + source + ": " + (to ? sqlite3_errmsg(to) : "open failed");
  sqlite3_close_v2(from);
  sqlite3_close_v2(to);
  if (ok) {
    ok = storage::sqlite::rename_synced(partial, target);
    if (!ok) error = "cannot write " + target + ": " + std::strerror(errno);
  }
  if (!ok) ::unlink(partial.c_str());
  return ok;
}

}  // namespace tav::cli
