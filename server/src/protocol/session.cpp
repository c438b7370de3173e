// The three requests.
#include "protocol/session.h"

#include "log/request_log.h"
#include "protocol/store_request.h"

namespace tav::protocol {
namespace {

// Stores whose check of the current record lost a race with another store
// for the same user are checked again; past this many, the client is told
// to retry.
constexpr int kStoreAttempts = 3;

// The first field of a store payload, for the log even when the payload is
// refused, so that a refused client can be traced.
std::string first_field(std::string_view payload) { return std::string(payload.substr(0, payload.find('$'))); }

// A payload without "$" is one field, and a clumsy or hostile client can put
// a key's PEM where the user ID or folder belongs: such text never reaches
// the log, whatever field it came in.
void keep_pem_out(std::string& logged) {
  if (logged.find("-----BEGIN") != std::string::npos) logged = "(pem)";
}

}  // namespace

Outcome Session::handle(const Request& request) {
  Outcome out;
  switch (request.command) {
    case Command::Hello: out = hello(request.payload); break;
    case Command::Fetch: out = fetch(request.payload); break;
    case Command::Store: out = store(request.payload); break;
    default: return Outcome{std::string(kReplyNotAuthenticated), true, "unknown", {}, {}};
  }
  keep_pem_out(out.user_id);
  keep_pem_out(out.folder);
  return out;
}

Outcome Session::hello(const std::string& payload) {
  if (codes_.matches(payload)) {
    authenticated_ = true;
    return Outcome{std::string(kReplyOk), false, "accepted", {}, {}};
  }
  // A wrong code also ends an earlier success: the connection is only as
  // trusted as the last code it presented.
  authenticated_ = false;
  ++refusals_;
  if (context_.limits && context_.limits->hello_refused(context_.peer))
    return Outcome{std::string(kReplyHelloRefused), true, "refused-peer-locked-out", {}, {}};
  const bool last = refusals_ >= kMaxHelloRefusals;
  return Outcome{std::string(kReplyHelloRefused), last, last ? "refused-closing" : "refused", {}, {}};
}

Outcome Session::fetch(const std::string& payload) {
  if (!authenticated_) return Outcome{std::string(kReplyNone), false, "not-authenticated", payload, {}};
  if (context_.limits) {
    switch (context_.limits->fetch(context_.peer)) {
      case auth::PeerLimits::FetchVerdict::Allowed: break;
      case auth::PeerLimits::FetchVerdict::TooManyFetches:
        return Outcome{std::string(kReplyRateLimited), false, "limit:fetches", payload, {}};
      case auth::PeerLimits::FetchVerdict::TooManyMisses:
        return Outcome{std::string(kReplyRateLimited), false, "limit:unknown-users", payload, {}};
    }
  }
  try {
    auto found = store_.fetch(payload);
    if (!found) {
      if (context_.limits) context_.limits->missed(context_.peer);
      return Outcome{std::string(kReplyNone), false, "none", payload, {}};
    }
    const auto& r = found->record;
    std::string reply;
    reply.reserve(r.folder.size() + r.key_pem.size() + r.cert_pem.size() + 2);
    reply.append(r.folder).append("$").append(r.key_pem).append("$").append(r.cert_pem);
    return Outcome{std::move(reply), false, "found", payload, r.folder};
  } catch (const storage::StorageError& e) {
    log::write_line("storage error on fetch: " + log::escape_bytes(e.what(), log::kMaxLoggedErrorBytes));
    return Outcome{std::string(kReplyStorageFailed), false, "storage-error", payload, {}};
  }
}

Outcome Session::store(const std::string& payload) {
  if (!authenticated_)
    return Outcome{std::string(kReplyNotAuthenticated), false, "not-authenticated", first_field(payload), {}};
  ParsedStore parsed = parse_store_payload(payload);
  if (parsed.refusal != StoreRefusal::None) {
    std::string reason = describe(parsed.refusal);
    std::string folder;
    if (parsed.refusal != StoreRefusal::FieldCount) {
      const std::size_t first = payload.find('$');
      folder = payload.substr(first + 1, payload.find('$', first + 1) - first - 1);
    }
    return Outcome{"ERR " + reason, false, "refused:" + reason, first_field(payload), std::move(folder)};
  }
  const storage::CertificateRecord& record = parsed.record;
  if (context_.limits) {
    switch (context_.limits->store(context_.peer, record.user_id)) {
      case auth::PeerLimits::StoreVerdict::Allowed: break;
      case auth::PeerLimits::StoreVerdict::TooManyStores:
        return Outcome{std::string(kReplyRateLimited), false, "limit:stores", record.user_id, record.folder};
      case auth::PeerLimits::StoreVerdict::TooManyUserStores:
        return Outcome{std::string(kReplyRateLimited), false, "limit:user-stores", record.user_id, record.folder};
    }
  }
  try {
    for (int attempt = 0; attempt < kStoreAttempts; ++attempt) {
      storage::StoreOptions options{context_.peer, std::nullopt};
      if (context_.policy) {
        const auto current = store_.fetch(record.user_id);
        const PolicyRefusal refusal = context_.policy->check(record, current);
        if (refusal != PolicyRefusal::None) {
          std::string reason = describe(refusal);
          return Outcome{"ERR " + reason, false, "refused:" + reason, record.user_id, record.folder};
        }
        // The rules held for this current record; the store must replace
        // exactly that one.
        options.expect_version = current ? current->version : 0;
      }
      if (store_.store_version(record, options).stored)
        return Outcome{std::string(kReplyOk), false, "stored", record.user_id, record.folder};
    }
    return Outcome{std::string(kReplyBusy), false, "refused:changed-meanwhile", record.user_id, record.folder};
  } catch (const storage::StorageError& e) {
    log::write_line("storage error on store: " + log::escape_bytes(e.what(), log::kMaxLoggedErrorBytes));
    return Outcome{std::string(kReplyStorageFailed), false, "storage-error", record.user_id, record.folder};
  }
}

}  // namespace tav::protocol
