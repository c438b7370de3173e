// SPDX-License-Identifier: Apache-2.0
// Who a request comes from, as the request log and the limits per client
// name it once its connection has said a good hello.
//
// A scoped access code is an identity of its own wherever it is used from:
// it was handed to one organisation or one workstation. A code without a
// scope is shared by every workstation, so the only thing that tells its
// holders apart is their address. A client certificate's subject, when the
// transport gives one, is a third kind, bound to a scope in the same way.
#pragma once

#include <string>
#include <string_view>

namespace tav::auth {

class ClientIdentity {
 public:
  enum class Kind { None, Address, Code, Certificate };

  ClientIdentity() = default;  // none: no good hello yet
  ClientIdentity(Kind kind, std::string_view name) : kind_(kind), name_(name) {
    if (kind_ != Kind::None) key_ = std::string(prefix(kind_)) + ":" + name_;
  }

  // "addr:192.0.2.7", the address as the limits per address know it.
  static ClientIdentity address(std::string_view host) { return {Kind::Address, host}; }
  // "code:3", the code's label (AccessCodes::label), never the code.
  static ClientIdentity code(std::string_view label) { return {Kind::Code, label}; }

  Kind kind() const { return kind_; }
  const std::string& name() const { return name_; }
  // KIND:NAME, the one text the log writes (as identity=) and the limits
  // key on; empty for none.
  const std::string& key() const { return key_; }
  bool empty() const { return kind_ == Kind::None; }

  friend bool operator==(const ClientIdentity& a, const ClientIdentity& b) { return a.key_ == b.key_; }
  friend bool operator!=(const ClientIdentity& a, const ClientIdentity& b) { return !(a == b); }

 private:
  static const char* prefix(Kind kind) {
    switch (kind) {
      case Kind::Address: return "addr";
      case Kind::Code: return "code";
      case Kind::Certificate: return "cert";
      case Kind::None: break;
    }
    return "";
  }

  Kind kind_ = Kind::None;
  std::string name_;
  std::string key_;
};

}  // namespace tav::auth
