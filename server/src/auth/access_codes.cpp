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

namespace {

// The longest user ID a store takes; a longer line in a users file is a
// mistake, not a user.
constexpr std::size_t kMaxScopedUserIdBytes = 1024;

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
bool read_regular_file(const std::string& path, const char* what, std::string& text, std::string& error) {
  const FileDescriptor f{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
  struct stat st {};
  if (f.fd < 0 || ::fstat(f.fd, &st) != 0) {
    // The open's own errno: a file the service's group cannot read says so.
    error = std::string("cannot read ") + what + " " + path + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    error = std::string(what) + " " + path + " is not a regular file";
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
      error = std::string("cannot read ") + what + " " + path + ": " + std::strerror(errno);
      return false;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  OPENSSL_cleanse(buffer, sizeof buffer);
  return true;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Field values may hold user IDs, which are code page 949 bytes; only
// control characters are out.
bool is_field_byte(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u >= 0x20 && u != 0x7F;
}

// The user IDs of a users file: one a line, blank lines skipped, a CRLF
// line end taken as LF.
bool load_users_file(const std::string& path, std::unordered_set<std::string>& users, std::string& error) {
  std::string text;
  if (!read_regular_file(path, "users file", text, error)) return false;
  std::size_t start = 0;
  std::size_t line_no = 0;
  while (start < text.size()) {
    ++line_no;
    std::size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    std::string_view id(text.data() + start, nl - start);
    if (!id.empty() && id.back() == '\r') id.remove_suffix(1);
    start = nl + 1;
    if (id.empty()) continue;
    if (id.size() > kMaxScopedUserIdBytes) {
      error = "users file " + path + ": line " + std::to_string(line_no) + " is longer than any user ID";
      return false;
    }
    for (char c : id) {
      if (!is_field_byte(c)) {
        error = "users file " + path + ": line " + std::to_string(line_no) + " has a control character";
        return false;
      }
    }
    users.emplace(id);
  }
  if (users.empty()) {
    error = "users file " + path + " lists no user ID";
    return false;
  }
  return true;
}

}  // namespace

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
    const std::string at = "access code on line " + std::to_string(line_no);
    bool ok =
        line.size() == kAccessCodeLength || (line.size() > kAccessCodeLength && is_blank(line[kAccessCodeLength]));
    for (std::size_t i = 0; ok && i < kAccessCodeLength; ++i) ok = line[i] >= 0x20 && line[i] <= 0x7E;
    if (!ok) {
      error = at + " is not exactly 9 printable ASCII characters" +
              (line.size() > kAccessCodeLength ? " (a scope follows the code after a blank)" : "");
      return std::nullopt;
    }
    std::shared_ptr<const Scope> scope;
    if (line.size() > kAccessCodeLength) {
      scope = Scope::parse(line.substr(kAccessCodeLength + 1), error);
      if (!scope) {
        error = at + ": " + error;
        return std::nullopt;
      }
    }
    const std::string_view code = line.substr(0, kAccessCodeLength);
    for (std::size_t i = 0; i < out.codes_.size(); ++i) {
      // A code on two lines is matched on the first: a scope on either
      // would not mean what it says.
      if (out.codes_[i] == code && (scope || out.scopes_[i])) {
        error = at + " has the code of line " + std::to_string(i + 1) + ", and one of them has a scope";
        return std::nullopt;
      }
    }
    out.codes_.emplace_back(code);
    out.scopes_.push_back(std::move(scope));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

// Messages name fields by their name or their place, never by their text:
// a code pasted where a field belongs must not reach a log.
std::shared_ptr<const Scope> Scope::parse(std::string_view fields, std::string& error) {
  auto scope = std::shared_ptr<Scope>(new Scope());
  std::unordered_set<std::string>& users = scope->users_;
  std::vector<std::string>& prefixes = scope->prefixes_;
  std::optional<AddressRanges>& from = scope->from_;
  bool seen_users = false, seen_file = false;
  std::size_t number = 0;
  while (!fields.empty()) {
    while (!fields.empty() && is_blank(fields.front())) fields.remove_prefix(1);
    if (fields.empty()) break;
    std::size_t end = 0;
    while (end < fields.size() && !is_blank(fields[end])) ++end;
    const std::string_view field = fields.substr(0, end);
    fields.remove_prefix(end);
    ++number;
    const std::string place = "scope field " + std::to_string(number);
    for (char c : field) {
      if (!is_field_byte(c)) {
        error = place + " has a control character";
        return nullptr;
      }
    }
    const std::size_t eq = field.find('=');
    if (eq == std::string_view::npos || eq == 0) {
      error = place + " is not NAME=VALUE";
      return nullptr;
    }
    const std::string_view name = field.substr(0, eq);
    const std::string_view value = field.substr(eq + 1);
    bool* seen = name == "users" ? &seen_users : name == "users-file" ? &seen_file : nullptr;
    if (!seen && name != "from") {
      error = place + " is none of users=, users-file= and from=";
      return nullptr;
    }
    const std::string label(name);
    if ((seen && *seen) || (!seen && from)) {
      error = label + "= is given twice";
      return nullptr;
    }
    if (value.empty()) {
      error = label + "= has no value";
      return nullptr;
    }
    if (name == "users") {
      seen_users = true;
      for (std::size_t at = 0;;) {
        const std::size_t comma = value.find(',', at);
        const std::string_view prefix = value.substr(at, comma == std::string_view::npos ? comma : comma - at);
        if (prefix.empty()) {
          error = "users= has an empty prefix (it would match every user)";
          return nullptr;
        }
        prefixes.emplace_back(prefix);
        if (comma == std::string_view::npos) break;
        at = comma + 1;
      }
    } else if (name == "users-file") {
      seen_file = true;
      if (value.front() != '/') {
        error = "users-file= must be an absolute path";
        return nullptr;
      }
      if (!load_users_file(std::string(value), users, error)) return nullptr;
    } else {
      std::string ignored;  // names the entry, which is the line's text
      // The list's own parser lets a trailing comma pass; here it is a typo.
      const bool empty_entry =
          value.front() == ',' || value.back() == ',' || value.find(",,") != std::string_view::npos;
      if (!empty_entry) from = AddressRanges::parse(value, ignored);
      if (!from) {
        error = "from= is not a list of networks (ADDRESS or ADDRESS/BITS, comma-separated)";
        return nullptr;
      }
    }
  }
  if (number == 0) {
    error = "blanks after the code but no scope field";
    return nullptr;
  }
  scope->limits_users_ = seen_users || seen_file;
  return scope;
}

bool Scope::allows_user(std::string_view user_id) const {
  if (!limits_users_) return true;
  for (const std::string& p : prefixes_)
    if (user_id.substr(0, p.size()) == p) return true;
  return users_.count(std::string(user_id)) != 0;
}

std::optional<asio::ip::address> Scope::address_of(std::string_view host) {
  asio::error_code ec;
  const auto address = asio::ip::make_address(std::string(host), ec);
  if (ec) return std::nullopt;
  return address;
}

bool Scope::allows_address(const std::optional<asio::ip::address>& address) const {
  return !from_ || (address && from_->allows(*address));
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
  std::size_t rescoped = 0;
  for (std::size_t i = 0; i < next.codes_.size(); ++i) {
    const auto first = [](const std::vector<std::string>& in, const std::string& code) {
      return static_cast<std::size_t>(std::find(in.begin(), in.end(), code) - in.begin());
    };
    if (first(next.codes_, next.codes_[i]) != i) continue;  // the same code on an earlier line
    const std::size_t here = first(codes_, next.codes_[i]);
    if (here == codes_.size()) continue;  // added
    const Scope* was = scopes_[here].get();
    const Scope* now = next.scopes_[i].get();
    if ((was == nullptr) != (now == nullptr) || (was && !(*was == *now))) ++rescoped;
  }
  return Change{absent(next.codes_, codes_), absent(codes_, next.codes_), rescoped};
}

AccessCodes::Change CodeBook::replace(AccessCodes next) {
  auto fresh = std::make_shared<const AccessCodes>(std::move(next));
  std::lock_guard<std::mutex> lock(mutex_);
  const AccessCodes::Change change = codes_->compare(*fresh);
  codes_ = std::move(fresh);
  return change;
}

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
    if (!read_regular_file(file_path, "access code file", text, error)) {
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
