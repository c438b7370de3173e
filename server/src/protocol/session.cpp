// The three requests.
#include "protocol/session.h"

#include "log/request_log.h"
#include "protocol/store_request.h"

namespace tav::protocol {

Outcome Session::handle(const Request& request) {
  switch (request.command) {
    case Command::Hello: return hello(request.payload);
    case Command::Fetch: return fetch(request.payload);
    case Command::Store: return store(request.payload);
  }
  return Outcome{std::string(kReplyNotAuthenticated), true, "unknown", {}};
}

Outcome Session::hello(const std::string& payload) {
  if (codes_.matches(payload)) {
    authenticated_ = true;
    return Outcome{std::string(kReplyOk), false, "accepted", {}};
  }
  // A wrong code also ends an earlier success: the connection is only as
  // trusted as the last code it presented.
  authenticated_ = false;
  ++refusals_;
  const bool last = refusals_ >= kMaxHelloRefusals;
  return Outcome{std::string(kReplyHelloRefused), last, last ? "refused-closing" : "refused", {}};
}

Outcome Session::fetch(const std::string& payload) {
  if (!authenticated_) return Outcome{std::string(kReplyNone), false, "not-authenticated", payload};
  try {
    auto found = store_.fetch(payload);
    if (!found) return Outcome{std::string(kReplyNone), false, "none", payload};
    const auto& r = found->record;
    std::string reply;
    reply.reserve(r.folder.size() + r.key_pem.size() + r.cert_pem.size() + 2);
    reply.append(r.folder).append("$").append(r.key_pem).append("$").append(r.cert_pem);
    return Outcome{std::move(reply), false, "found", payload};
  } catch (const storage::StorageError& e) {
    log::write_line(std::string("storage error on fetch: ") + e.what());
    return Outcome{std::string(kReplyStorageFailed), false, "storage-error", payload};
  }
}

Outcome Session::store(const std::string& payload) {
  // The user ID for the log is whatever precedes the first "$", even when
  // the payload is refused, so that a refused client can be traced.
  std::string user = payload.substr(0, payload.find('$'));
  if (!authenticated_) return Outcome{std::string(kReplyNotAuthenticated), false, "not-authenticated", user};
  ParsedStore parsed = parse_store_payload(payload);
  if (parsed.refusal != StoreRefusal::None) {
    std::string reason = describe(parsed.refusal);
    return Outcome{"ERR " + reason, false, "refused:" + reason, user};
  }
  try {
    store_.store(parsed.record);
    return Outcome{std::string(kReplyOk), false, "stored", user};
  } catch (const storage::StorageError& e) {
    log::write_line(std::string("storage error on store: ") + e.what());
    return Outcome{std::string(kReplyStorageFailed), false, "storage-error", user};
  }
}

}  // namespace tav::protocol
