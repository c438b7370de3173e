// SPDX-License-Identifier: Apache-2.0
// The three requests.
#include "protocol/session.h"

#include "log/request_log.h"
#include "protocol/store_request.h"

namespace tav::protocol {
namespace {

bool same_record(const std::optional<storage::StoredCertificate>& a,
                 const std::optional<storage::StoredCertificate>& b) {
  if (!a || !b) return !a && !b;
  return a->version == b->version && a->record == b->record;
}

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
  finish(request.command, out);
  return out;
}

void Session::finish(Command command, Outcome& out) const {
  keep_pem_out(out.user_id);
  keep_pem_out(out.folder);
  if (authenticated_) out.identity = identity_.key();
  if (context_.audit && authenticated_ && command != Command::Hello) audit(command, out);
}

// What a store carries from its checks to the engine and back: the record,
// the options whose judge refers to the verdict kept here.
struct Session::StoreJob {
  storage::CertificateRecord record;
  storage::StoreOptions options;
  PolicyRefusal refusal = PolicyRefusal::None;
  std::optional<storage::StoredCertificate> judged;
};

void Session::handle_then(const Request& request, Reply reply) {
  if (request.command != Command::Store) return reply(handle(request));
  Outcome out;
  std::shared_ptr<StoreJob> job;
  try {
    job = prepare_store(request.payload, out);
  } catch (const std::bad_alloc&) {
    return reply(Outcome{"ERR internal", true, "out-of-memory", {}, {}});
  } catch (const std::exception&) {
    return reply(Outcome{"ERR internal", true, "internal-error", {}, {}});
  }
  if (!job) {
    finish(Command::Store, out);
    return reply(std::move(out));
  }
  StoreJob& held = *job;
  store_.start_store(held.record, held.options,
                     [this, job = std::move(job), reply](storage::StoreResult result, std::exception_ptr error) {
                       // On the engine's thread, once the store is durable or has failed.
                       Outcome done;
                       try {
                         done = finish_store(*job, result, error);
                         finish(Command::Store, done);
                       } catch (const std::bad_alloc&) {
                         done = Outcome{"ERR internal", true, "out-of-memory", {}, {}};
                       } catch (const std::exception&) {
                         done = Outcome{"ERR internal", true, "internal-error", {}, {}};
                       }
                       reply(std::move(done));
                     });
}

// Every fetch and store of an authenticated connection, refusals included;
// what comes before a good hello is in the request log alone.
void Session::audit(Command command, const Outcome& out) const {
  context_.audit->record(storage::now_micros(), out.user_id, context_.peer, identity_.key(),
                         command == Command::Fetch ? "fetch" : "store", out.result);
}

Outcome Session::hello(const std::string& payload) {
  const auto codes = codes_->current();
  // Parsed whatever the code, so that a good code used from outside its
  // addresses costs what a wrong one does, up to the comparison itself.
  const auto address = auth::Scope::address_of(context_.peer);
  if (const std::size_t line = codes->match(payload)) {
    auto scope = codes->scope(line);
    // A good code from outside its addresses is answered as a wrong one,
    // and counts towards the lockout as one; only the log tells them apart.
    if (scope && !scope->allows_address(address)) return refuse_hello("refused-address", codes->label(line));
    authenticated_ = true;
    identity_ = scope                   ? auth::ClientIdentity::code(codes->label(line))
                : !certificate_.empty() ? auth::ClientIdentity(auth::ClientIdentity::Kind::Certificate, certificate_)
                                        : auth::ClientIdentity::address(context_.peer);
    scope_ = std::move(scope);
    return Outcome{std::string(kReplyOk), false, "accepted", {}, {}, codes->label(line)};
  }
  return refuse_hello("refused");
}

Outcome Session::refuse_hello(const char* result, std::string code_label) {
  // A wrong code also ends an earlier success: the connection is only as
  // trusted as the last code it presented.
  authenticated_ = false;
  identity_ = {};
  scope_.reset();
  ++refusals_;
  const std::string word(result);
  if (context_.limits && context_.limits->hello_refused(context_.peer))
    return Outcome{std::string(kReplyHelloRefused), true, word + "-peer-locked-out", {}, {}, std::move(code_label)};
  const bool last = refusals_ >= kMaxHelloRefusals;
  return Outcome{std::string(kReplyHelloRefused), last, last ? word + "-closing" : word, {}, {}, std::move(code_label)};
}

Outcome Session::fetch(const std::string& payload) {
  if (!authenticated_) return Outcome{std::string(kReplyNone), false, "not-authenticated", payload, {}};
  if (context_.tls_required) return Outcome{std::string(kReplyTlsRequired), false, "refused:tls-required", payload, {}};
  if (context_.limits) {
    switch (context_.limits->fetch(context_.peer)) {
      case auth::PeerLimits::FetchVerdict::Allowed: break;
      case auth::PeerLimits::FetchVerdict::TooManyFetches:
        return Outcome{std::string(kReplyRateLimited), false, "limit:fetches", payload, {}};
      case auth::PeerLimits::FetchVerdict::TooManyMisses:
        return Outcome{std::string(kReplyRateLimited), false, "limit:unknown-users", payload, {}};
    }
    // Counted before the scope and the store are looked at: asking for IDs
    // that turn out to be nobody's is part of a harvest too.
    switch (context_.limits->distinct_user(identity_.key(), payload)) {
      case auth::PeerLimits::DistinctVerdict::Allowed: break;
      case auth::PeerLimits::DistinctVerdict::TooManyUsersFirst:
        log::write_line("identity " + log::escape_bytes(identity_.key()) + " has fetched " +
                            std::to_string(context_.limits->settings().max_distinct_users) +
                            " distinct users within its hour: its fetches of others are refused until the hour "
                            "is out (--max-distinct-users)",
                        log::Level::Warning);
        [[fallthrough]];
      case auth::PeerLimits::DistinctVerdict::TooManyUsers:
        return Outcome{std::string(kReplyRateLimited), false, "limit:distinct-users", payload, {}};
    }
  }
  // A user outside the code's scope is answered as one with no record, and
  // counts as a miss like one: the reply says nothing of who exists.
  if (scope_ && !scope_->allows_user(payload)) {
    if (context_.limits) context_.limits->missed(context_.peer);
    return Outcome{std::string(kReplyNone), false, "out-of-scope", payload, {}};
  }
  try {
    // The reply is put together straight from the engine's bytes: the
    // record's fields are never copied on their own.
    std::string reply, folder;
    const bool found = store_.fetch_view(payload, [&](const storage::RecordView& r) {
      reply.reserve(r.folder.size() + r.key_pem.size() + r.cert_pem.size() + 2);
      reply.append(r.folder).append("$").append(r.key_pem).append("$").append(r.cert_pem);
      folder.assign(r.folder);
    });
    if (!found) {
      if (context_.limits) context_.limits->missed(context_.peer);
      return Outcome{std::string(kReplyNone), false, "none", payload, {}};
    }
    return Outcome{std::move(reply), false, "found", payload, std::move(folder)};
  } catch (const storage::StorageError& e) {
    log::write_line("storage error on fetch: " + log::escape_bytes(e.what(), log::kMaxLoggedErrorBytes),
                    log::Level::Error);
    return Outcome{std::string(kReplyStorageFailed), false, "storage-error", payload, {}};
  }
}

Outcome Session::store(const std::string& payload) {
  Outcome out;
  const std::unique_ptr<StoreJob> job = prepare_store(payload, out);
  if (!job) return out;
  storage::StoreResult result;
  std::exception_ptr error;
  try {
    result = store_.store_version(job->record, job->options);
  } catch (...) {
    error = std::current_exception();
  }
  return finish_store(*job, result, error);
}

std::unique_ptr<Session::StoreJob> Session::prepare_store(const std::string& payload, Outcome& refused_now) {
  const auto answer = [&](Outcome out) {
    refused_now = std::move(out);
    return nullptr;
  };
  if (!authenticated_)
    return answer(Outcome{std::string(kReplyNotAuthenticated), false, "not-authenticated", first_field(payload), {}});
  if (context_.tls_required)
    return answer(Outcome{std::string(kReplyTlsRequired), false, "refused:tls-required", first_field(payload), {}});
  ParsedStore parsed = parse_store_payload(payload);
  if (parsed.refusal != StoreRefusal::None) {
    std::string reason = describe(parsed.refusal);
    std::string folder;
    if (parsed.refusal != StoreRefusal::FieldCount) {
      const std::size_t first = payload.find('$');
      folder = payload.substr(first + 1, payload.find('$', first + 1) - first - 1);
    }
    return answer(Outcome{std::string("ERR ") + reply_reason(parsed.refusal), false, "refused:" + reason,
                          first_field(payload), std::move(folder)});
  }
  auto job = std::make_unique<StoreJob>();
  job->record = std::move(parsed.record);
  const storage::CertificateRecord& record = job->record;
  // A user outside the code's scope is refused as a store that would create
  // a user is where stores may not: whether the user has a record or not,
  // and before anything is read or counted for it.
  if (scope_ && !scope_->allows_user(record.user_id)) {
    return answer(Outcome{std::string("ERR ") + describe(PolicyRefusal::NewUser), false, "refused:out-of-scope",
                          record.user_id, record.folder});
  }
  if (context_.limits) {
    switch (context_.limits->store(context_.peer, record.user_id)) {
      case auth::PeerLimits::StoreVerdict::Allowed: break;
      case auth::PeerLimits::StoreVerdict::TooManyStores:
        return answer(Outcome{std::string(kReplyRateLimited), false, "limit:stores", record.user_id, record.folder});
      case auth::PeerLimits::StoreVerdict::TooManyUserStores:
        return answer(
            Outcome{std::string(kReplyRateLimited), false, "limit:user-stores", record.user_id, record.folder});
    }
  }
  try {
    storage::StoreOptions& options = job->options;
    options = storage::StoreOptions(context_.peer);
    options.keep_versions = context_.keep_versions;
    if (context_.policy && store_.decides_known_verdicts()) {
      // The engine compares the subject in its store statement: the record
      // is read, and judged whole, only when it is another one (or none
      // and new users come by import only).
      const StorePolicy& policy = *context_.policy;
      job->refusal = policy.check_incoming(record);
      if (job->refusal != PolicyRefusal::None) {
        std::string reason = describe(job->refusal);
        return answer(Outcome{"ERR " + reason, false, "refused:" + reason, record.user_id, record.folder});
      }
      options.judge_key = StorePolicy::subject_key(record);
      storage::StoreOptions::KnownVerdict known;
      known.no_record = policy.allow_new_users;
      known.any_record = !policy.keep_subject;
      known.key = options.judge_key;
      options.known = known;
      StoreJob& j = *job;
      options.judge = [&j, &policy](const std::optional<storage::StoredCertificate>& current) {
        j.refusal = policy.check(j.record, current);
        return j.refusal == PolicyRefusal::None;
      };
    } else if (context_.policy) {
      // The verdict that counts is the one inside the store's transaction,
      // against the record it replaces. Checking first against the record
      // as it is now turns away a store that breaks a rule without queueing
      // it for the write lock, and when nothing changed in between the
      // transaction reuses this verdict rather than check the certificate
      // again while every other writer waits.
      job->judged = store_.fetch(record.user_id);
      job->refusal = context_.policy->check(record, job->judged);
      if (job->refusal != PolicyRefusal::None) {
        std::string reason = describe(job->refusal);
        return answer(Outcome{"ERR " + reason, false, "refused:" + reason, record.user_id, record.folder});
      }
      const StorePolicy& policy = *context_.policy;
      options.judged = storage::stamp_of(job->judged);
      StoreJob& j = *job;
      options.judge = [&j, &policy](const std::optional<storage::StoredCertificate>& current) {
        if (!same_record(current, j.judged)) {
          j.refusal = policy.check(j.record, current);
          j.judged = current;
        }
        return j.refusal == PolicyRefusal::None;
      };
    }
  } catch (const storage::StorageError& e) {
    log::write_line("storage error on store: " + log::escape_bytes(e.what(), log::kMaxLoggedErrorBytes),
                    log::Level::Error);
    return answer(Outcome{std::string(kReplyStorageFailed), false, "storage-error", record.user_id, record.folder});
  }
  return job;
}

Outcome Session::finish_store(StoreJob& job, const storage::StoreResult& result, std::exception_ptr error) {
  const storage::CertificateRecord& record = job.record;
  try {
    if (error) std::rethrow_exception(error);
  } catch (const storage::StorageError& e) {
    log::write_line("storage error on store: " + log::escape_bytes(e.what(), log::kMaxLoggedErrorBytes),
                    log::Level::Error);
    return Outcome{std::string(kReplyStorageFailed), false, "storage-error", record.user_id, record.folder};
  }
  if (result.stored) return Outcome{std::string(kReplyOk), false, "stored", record.user_id, record.folder};
  std::string reason = describe(job.refusal);
  return Outcome{"ERR " + reason, false, "refused:" + reason, record.user_id, record.folder};
}

}  // namespace tav::protocol
