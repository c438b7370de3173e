// SPDX-License-Identifier: Apache-2.0
// Loading and checking access codes.
#include "auth/access_codes.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tav::auth {

std::optional<AccessCodes> AccessCodes::parse(std::string_view text, std::string& error) {
  if (text.size() >= 2 && text.substr(text.size() - 2) == "\r\n") text.remove_suffix(2);
  else if (!text.empty() && text.back() == '\n') text.remove_suffix(1);

  AccessCodes out;
  std::size_t line_no = 0;
  std::size_t start = 0;
  for (;;) {
    ++line_no;
    const std::size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    // Lines inside the file may end in CRLF as well as the last one.
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    bool ok = line.size() == kAccessCodeLength;
    for (char c : line) ok = ok && c >= 0x20 && c <= 0x7E;
    if (!ok) {
      error = "access code on line " + std::to_string(line_no) + " is not exactly 9 printable ASCII characters";
      return std::nullopt;
    }
    out.codes_.emplace_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

AccessCodes::~AccessCodes() {
  for (std::string& c : codes_) OPENSSL_cleanse(c.data(), c.size());
}

std::size_t AccessCodes::match(std::string_view candidate) const {
  // The candidate is copied into a buffer of the code's length so that the
  // comparison touches the same bytes whatever the candidate's length.
  unsigned char probe[kAccessCodeLength] = {};
  for (std::size_t i = 0; i < kAccessCodeLength && i < candidate.size(); ++i)
    probe[i] = static_cast<unsigned char>(candidate[i]);
  const std::size_t length_ok = candidate.size() == kAccessCodeLength ? ~std::size_t{0} : 0;
  // Which line matched is picked with masks rather than a branch, so that
  // where the code sits in the file shows in no timing either.
  std::size_t found = 0;
  for (std::size_t i = codes_.size(); i-- > 0;) {
    const std::size_t hit = CRYPTO_memcmp(probe, codes_[i].data(), kAccessCodeLength) == 0 ? ~std::size_t{0} : 0;
    found = (found & ~hit) | ((i + 1) & hit);
  }
  OPENSSL_cleanse(probe, sizeof probe);
  return found & length_ok;
}

std::string AccessCodes::label(std::size_t line) const {
  if (!from_environment_) return std::to_string(line);
  return codes_.size() == 1 ? std::string("env") : "env:" + std::to_string(line);
}

AccessCodes::Change AccessCodes::compare(const AccessCodes& next) const {
  const auto absent = [](const std::vector<std::string>& from, const std::vector<std::string>& in) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < from.size(); ++i) {
      if (std::find(from.begin(), from.begin() + static_cast<std::ptrdiff_t>(i), from[i]) !=
          from.begin() + static_cast<std::ptrdiff_t>(i))
        continue;  // the same code on an earlier line
      if (std::find(in.begin(), in.end(), from[i]) == in.end()) ++n;
    }
    return n;
  };
  return Change{absent(next.codes_, codes_), absent(codes_, next.codes_)};
}

AccessCodes::Change CodeBook::replace(AccessCodes next) {
  auto fresh = std::make_shared<const AccessCodes>(std::move(next));
  std::lock_guard<std::mutex> lock(mutex_);
  const AccessCodes::Change change = codes_->compare(*fresh);
  codes_ = std::move(fresh);
  return change;
}

namespace {

// Closes the descriptor on every path out.
struct FileDescriptor {
  int fd;
  ~FileDescriptor() {
    if (fd >= 0) ::close(fd);
  }
};

// The whole of a regular file. Opened without waiting, so that a FIFO (or a
// device that waits for a carrier) gives its answer at once, and refused
// unless it is a regular file: the read would wait for a writer, or not end.
bool read_regular_file(const std::string& path, std::string& text, std::string& error) {
  const FileDescriptor f{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
  struct stat st {};
  if (f.fd < 0 || ::fstat(f.fd, &st) != 0) {
    // The open's own errno: a file the service's group cannot read says so.
    error = "cannot read access code file " + path + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    error = "access code file " + path + " is not a regular file";
    return false;
  }
  // Room for the whole file at once, so that the text is not moved, leaving
  // a copy of the codes behind, as it grows (unless the file grows too).
  text.reserve(static_cast<std::size_t>(st.st_size) + 1);
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(f.fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      OPENSSL_cleanse(buffer, sizeof buffer);
      error = "cannot read access code file " + path + ": " + std::strerror(errno);
      return false;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  OPENSSL_cleanse(buffer, sizeof buffer);
  return true;
}

}  // namespace

std::optional<AccessCodes> load_access_codes(const std::string& file_path, std::string& error) {
  std::string text;
  if (file_path.empty()) {
    const char* env = std::getenv("TAV_ACCESS_CODE");
    if (!env) {
      error = "no access code: set TAV_ACCESS_CODE or pass --access-code-file";
      return std::nullopt;
    }
    text = env;
  } else {
    if (!read_regular_file(file_path, text, error)) {
      OPENSSL_cleanse(text.data(), text.size());
      return std::nullopt;
    }
  }
  auto codes = AccessCodes::parse(text, error);
  OPENSSL_cleanse(text.data(), text.size());
  if (codes) codes->from_environment_ = file_path.empty();
  return codes;
}

}  // namespace tav::auth
