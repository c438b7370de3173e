// SPDX-License-Identifier: Apache-2.0
// The access codes that REQ_HELLO is checked against.
//
// Codes come from the environment (TAV_ACCESS_CODE) or from a file with one
// code per line, so a new code can be rolled out while the old one still
// works. None is built in and none is ever printed: error messages name the
// line, never its content.
//
// A line may give its code a scope after a blank: the user IDs the code may
// fetch and store, and the client addresses it is valid from.
//
//   abc123XYZ users=SEOUL-,BUSAN- users-file=/etc/tav-server/hq.users from=10.1.0.0/16
//
// users=PREFIX,...  user IDs that start with one of these (bytes as the
//                   client sends them, compared exactly)
// users-file=PATH   user IDs listed one per line in PATH (absolute), whole
// from=CIDR,...     client addresses the code is valid from
//
// Each field at most once; with users= and users-file= both, a user ID in
// either will do. A line of the code alone has no scope: any user, from any
// address the server allows.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "auth/address_ranges.h"

namespace tav::auth {

constexpr std::size_t kAccessCodeLength = 9;

// What a scoped code may reach. Immutable once loaded: a session keeps the
// scope its hello was accepted with, as it keeps being accepted.
class Scope {
 public:
  // The fields after a code and its blank; null, saying why in error, when
  // they are not a scope. Reads the users file a scope names.
  static std::shared_ptr<const Scope> parse(std::string_view fields, std::string& error);

  // Whether the code may fetch or store this user ID.
  bool allows_user(std::string_view user_id) const;
  // The client's address as text, as the limits know it; none when it does
  // not parse, which is outside every from=.
  static std::optional<asio::ip::address> address_of(std::string_view host);
  bool allows_address(const std::optional<asio::ip::address>& address) const;
  bool allows_address(std::string_view host) const { return allows_address(address_of(host)); }

  bool limits_users() const { return limits_users_; }
  bool limits_addresses() const { return from_.has_value(); }

  // Lets through the same users and addresses, as written (a prefix list
  // in another order is another scope here).
  friend bool operator==(const Scope& a, const Scope& b) {
    return a.limits_users_ == b.limits_users_ && a.prefixes_ == b.prefixes_ && a.users_ == b.users_ &&
           a.from_ == b.from_;
  }

 private:
  Scope() = default;
  bool limits_users_ = false;
  std::vector<std::string> prefixes_;
  std::unordered_set<std::string> users_;
  std::optional<AddressRanges> from_;
};

class AccessCodes {
 public:
  // text: the file's or the variable's content. One trailing line end (LF or
  // CRLF) is stripped; every line must then be exactly 9 printable ASCII
  // characters, or those and a scope after a blank; the files a scope names
  // are read here. On failure returns nothing and says why in error, by
  // line number.
  static std::optional<AccessCodes> parse(std::string_view text, std::string& error);

  AccessCodes(const AccessCodes&) = default;
  AccessCodes(AccessCodes&&) = default;
  AccessCodes& operator=(const AccessCodes&) = default;
  AccessCodes& operator=(AccessCodes&&) = default;
  ~AccessCodes();

  // Constant time in the candidate's content: every code is compared in full,
  // and a wrong length costs the same as a wrong character.
  bool matches(std::string_view candidate) const { return match(candidate) != 0; }

  // The same comparison, telling which code matched: its line, counted from
  // 1, or 0 for none. When one code appears on several lines, the first.
  std::size_t match(std::string_view candidate) const;

  // How the log names the code on a line: its line number in the file, or,
  // for codes from the environment, a fixed word, so that a rotation can be
  // followed without the code ever being written down.
  std::string label(std::size_t line) const;

  // The scope of the code on a line (counted from 1), or null when it has
  // none.
  std::shared_ptr<const Scope> scope(std::size_t line) const {
    return line >= 1 && line <= scopes_.size() ? scopes_[line - 1] : nullptr;
  }

  // Codes in next that are not in this set, and codes in this set that are
  // not in next (each line counted once; a code may be on several lines);
  // and codes in both whose scope changed (gained, lost or other).
  struct Change {
    std::size_t added = 0;
    std::size_t removed = 0;
    std::size_t rescoped = 0;
  };
  Change compare(const AccessCodes& next) const;

  std::size_t size() const { return codes_.size(); }

  // The code a client of this server presents: the first line, which is the
  // one in use while a successor below it is rolled out.
  const std::string& first() const { return codes_.front(); }

 private:
  friend std::optional<AccessCodes> load_access_codes(const std::string& file_path, std::string& error);

  AccessCodes() = default;
  std::vector<std::string> codes_;
  std::vector<std::shared_ptr<const Scope>> scopes_;  // one per line; null: no scope
  bool from_environment_ = false;
};

// The set a running server checks hellos against, which a reload replaces
// while every event loop keeps reading it. A hello takes the set in force
// when it arrives; one already accepted stays accepted.
class CodeBook {
 public:
  explicit CodeBook(AccessCodes codes) : codes_(std::make_shared<const AccessCodes>(std::move(codes))) {}

  std::shared_ptr<const AccessCodes> current() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return codes_;
  }
  // Returns what the replacement changed.
  AccessCodes::Change replace(AccessCodes next);

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const AccessCodes> codes_;
};

// file_path empty: read TAV_ACCESS_CODE from the environment.
std::optional<AccessCodes> load_access_codes(const std::string& file_path, std::string& error);

}  // namespace tav::auth
