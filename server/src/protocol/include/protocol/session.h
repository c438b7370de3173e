// SPDX-License-Identifier: Apache-2.0
// What one connection has said so far, and the answer to each request.
//
// A Session knows nothing of sockets: it takes one complete request and
// returns the reply text and whether the connection must close afterwards.
// The connection layer owns framing, time-outs and the log line.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "auth/access_codes.h"
#include "auth/client_identity.h"
#include "auth/peer_limits.h"
#include "protocol/frame.h"
#include "protocol/store_policy.h"
#include "storage/audit_trail.h"
#include "storage/store.h"

namespace tav::protocol {

constexpr int kMaxHelloRefusals = 5;

// Reply texts. The client compares whole texts, so only "OK" and "#" carry
// meaning to it; the refusals are for people reading a capture.
inline constexpr std::string_view kReplyOk = "OK";
inline constexpr std::string_view kReplyNone = "#";
inline constexpr std::string_view kReplyHelloRefused = "NO";
inline constexpr std::string_view kReplyNotAuthenticated = "ERR not authenticated";
inline constexpr std::string_view kReplyStorageFailed = "ERR storage unavailable";
inline constexpr std::string_view kReplyRateLimited = "ERR too many requests";
inline constexpr std::string_view kReplyTlsRequired = "ERR tls required";

struct Outcome {
  std::string reply;  // never empty
  bool close_after = false;
  std::string result;      // a fixed word for the log
  std::string user_id;     // for the log; empty for REQ_HELLO
  std::string folder;      // for the log; only from a store that split into four fields
  std::string code{};      // for the log; which code an accepted hello matched (its label, never the code)
  std::string identity{};  // for the log; the session's identity (ClientIdentity::key) once authenticated
};

// What a session needs besides the access codes and the store. The limits
// are shared by every connection; peer is the client's address, without
// port, as the limits and the history know it.
struct SessionContext {
  const StorePolicy* policy = nullptr;  // none: any valid record may be stored
  auth::PeerLimits* limits = nullptr;   // none: no limits
  std::string peer;
  std::size_t keep_versions = 0;         // replaced versions each store keeps of its user's history; 0 = all
  storage::AuditTrail* audit = nullptr;  // none: no audit trail
  // The connection is plain where TLS is required: fetches and stores are
  // refused (hellos are answered, so that such clients show in the log).
  bool tls_required = false;
};

class Session {
 public:
  // codes: the set a reload may replace; each hello is checked against the
  // set in force when it arrives.
  Session(const auth::CodeBook& codes, storage::CertificateStore& store, SessionContext context = {})
      : codes_(&codes), store_(store), context_(std::move(context)) {}
  // A set that never changes.
  Session(const auth::AccessCodes& codes, storage::CertificateStore& store, SessionContext context = {})
      : own_codes_(std::make_shared<auth::CodeBook>(codes)),
        codes_(own_codes_.get()),
        store_(store),
        context_(std::move(context)) {}

  Outcome handle(const Request& request);
  // The same answer, given to reply rather than returned. A store is
  // started on the engine (CertificateStore::start_store) and reply runs
  // where the engine completes it, once it is durable; anything else is
  // answered at once, on this thread. reply must not throw; the session
  // must live, and take no other request, until reply has run.
  using Reply = std::function<void(Outcome outcome)>;
  void handle_then(const Request& request, Reply reply);
  bool authenticated() const { return authenticated_; }
  // Who the client is since its last good hello, as the log and the limits
  // name it: its code when the code has a scope, else its address. None
  // before a good hello and after a refused one.
  const auth::ClientIdentity& identity() const { return identity_; }
  // The subject of the client certificate its TLS handshake verified: from
  // the next good hello on, the identity is "cert:SUBJECT" rather than the
  // address (a code with a scope stays the identity: the scope is its).
  void set_client_certificate(std::string subject) { certificate_ = std::move(subject); }

 private:
  Outcome hello(const std::string& payload);
  Outcome fetch(const std::string& payload);
  Outcome store(const std::string& payload);
  struct StoreJob;
  // A store's checks before the engine: an answer already (the store
  // refused), or the job that the engine is to carry out.
  std::unique_ptr<StoreJob> prepare_store(const std::string& payload, Outcome& refused);
  Outcome finish_store(StoreJob& job, const storage::StoreResult& result, std::exception_ptr error);
  void finish(Command command, Outcome& out) const;

  std::shared_ptr<const auth::CodeBook> own_codes_;
  const auth::CodeBook* codes_;
  storage::CertificateStore& store_;
  SessionContext context_;
  Outcome refuse_hello(const char* result, std::string code_label = {});
  void audit(Command command, const Outcome& out) const;

  bool authenticated_ = false;
  int refusals_ = 0;
  auth::ClientIdentity identity_;
  std::string certificate_;
  // The scope of the code accepted, kept as it was at the hello; null: none.
  std::shared_ptr<const auth::Scope> scope_;
};

}  // namespace tav::protocol
