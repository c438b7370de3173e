// SPDX-License-Identifier: Apache-2.0
// "tav-server serve": settings from flags and environment, then the server.
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <thread>

#include "auth/access_codes.h"
#include "cli/commands.h"
#include "cli/config.h"
#include "cli/options.h"
#include "cli/store_options.h"
#include "log/request_log.h"
#include "metrics/metrics.h"
#include "net/server.h"
#include "tav_version.h"

namespace tav::cli {
namespace {

// Holds SIGTERM, SIGINT and SIGHUP pending from the start of "serve" until
// the server's own handlers are in place: a reload or a stop sent the
// moment the port file appears must not take the default action, which
// ends the process. Threads started meanwhile (the store's, the workers)
// inherit the mask and keep the signals blocked for good; the main thread,
// which runs the server, takes them once release() has unblocked them.
class SignalsHeld {
 public:
  SignalsHeld() {
    sigemptyset(&set_);
    for (int signo : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&set_, signo);
    held_ = pthread_sigmask(SIG_BLOCK, &set_, nullptr) == 0;
  }
  ~SignalsHeld() { release(); }
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;
  void release() {
    if (held_) pthread_sigmask(SIG_UNBLOCK, &set_, nullptr);
    held_ = false;
  }

 private:
  sigset_t set_;
  bool held_ = false;
};

std::vector<FlagInfo> serve_flags() {
  std::vector<FlagInfo> f;
  for (const Setting& s : serve_settings()) f.push_back(s.flag);
  f.push_back(config_flag());
  return f;
}

// Adding 0.5 rounds to the nearest millisecond, since the cast alone would cut off: 0.0017 s gives
// 1.7 + 0.5 = 2.2, so 2 and not 1.
std::chrono::milliseconds to_millis(double seconds) {
  return std::chrono::milliseconds(static_cast<long long>(seconds * 1000.0 + 0.5));
}

// An absent flag succeeds and leaves out as it was, so the caller's initial value is the default.
// The comparison is exact, and out is also untouched when the word is neither of the two.
bool parse_choice(const Args& args, const char* flag, const char* yes, const char* no, bool& out, std::string& error) {
  const auto v = args.get(flag);
  if (!v) return true;
  if (*v == yes || *v == no) {
    out = *v == yes;
    return true;
  }
  error = std::string("--") + flag + " wants " + yes + " or " + no;
  return false;
}

// Applies the history retention now and then until stopped. A failure is
// logged and tried again next time: retention must never stop the serving.
// The audit trail's retention goes by the same interval: audit_age 0 keeps
// its entries for ever.
class Purger {
 public:
  Purger(storage::CertificateStore& store, storage::Retention retention, std::chrono::seconds audit_age,
         std::chrono::milliseconds every)
      : store_(store), retention_(retention), audit_age_(audit_age), every_(every) {
    if (every_.count() > 0 &&
        (retention_.keep_versions > 0 || retention_.max_age.count() > 0 || audit_age_.count() > 0))
      thread_ = std::thread([this] { loop(); });
  }
  ~Purger() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
      lock.unlock();
      try {
        storage::Retention retention = retention_;
        std::size_t batches = 0;
        std::chrono::microseconds longest{0};
        retention.after_batch = [&](const storage::PurgeBatch& b) {
          ++batches;
          longest = std::max(longest, b.held);
        };
        if (const std::size_t n = store_.purge(retention))
          log::write_line("history retention removed " + std::to_string(n) + " old version(s) in " +
                          std::to_string(batches) + " transaction(s), the longest " +
                          std::to_string((longest.count() + 500) / 1000) + " ms");
      } catch (const storage::StorageError& e) {
        log::write_line("history retention failed: " + log::escape_bytes(e.what(), log::kMaxLoggedErrorBytes),
                        log::Level::Error);
      }
      if (audit_age_.count() > 0) purge_audit();
      lock.lock();
      wake_.wait_for(lock, every_, [this] { return stop_; });
    }
  }

  void purge_audit() {
    try {
      std::size_t batches = 0;
      storage::Retention retention(0, audit_age_);
      retention.after_batch = [&](const storage::PurgeBatch&) { ++batches; };
      if (const std::size_t n = store_.purge_audit(retention))
        log::write_line("audit retention removed " + std::to_string(n) + " entr" + (n == 1 ? "y" : "ies") + " in " +
                        std::to_string(batches) + " transaction(s)");
    } catch (const storage::StorageError& e) {
      log::write_line("audit retention failed: " + log::escape_bytes(e.what(), log::kMaxLoggedErrorBytes),
                      log::Level::Error);
    }
  }

  storage::CertificateStore& store_;
  storage::Retention retention_;
  std::chrono::seconds audit_age_;
  std::chrono::milliseconds every_;
  std::mutex mutex_;
  std::condition_variable wake_;
  // Read and written under mutex_.
  bool stop_ = false;
  std::thread thread_;
};

// A thousand connections need more descriptors than the usual soft limit.
void raise_descriptor_limit() {
  rlimit lim{};
  // Raising the soft limit as far as the hard one needs no privilege. It is an attempt only: on
  // failure the server goes on with the limit it has.
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

// The process holds the access codes and, passing through, users' keys: a
// core file would write them to disk, and a debugger of the same user could
// read them out. With the hard limit at 0 too, not even a later setrlimit
// in this process can bring core files back without privilege.
bool disable_core_dumps(std::string& error) {
  const rlimit none{0, 0};
  if (setrlimit(RLIMIT_CORE, &none) != 0) {
    error = "cannot turn off core dumps (setrlimit)";
    return false;
  }
  // Needed besides the limit: Linux does not apply a core size limit of 0 to dumps that are piped
  // to a handler program.
  if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    error = "cannot turn off core dumps (prctl)";
    return false;
  }
  return true;
}

// Every way "serve" fails (nearly all of them before it serves): an error,
// so that under systemd "journalctl -p err" shows why the service did not
// start or stopped.
int start_failed(const std::string& why) {
  log::write_message("tav-server serve: " + why, log::Level::Error);
  return 1;
}

// What serve runs with, from its flags (and the settings file's lines
// merged into them).
struct ServePlan {
  net::ServerSettings settings;
  storage::Retention retention;
  std::chrono::milliseconds purge_every{3600 * 1000};
  bool create = false;
  bool audit = true;
  std::chrono::seconds audit_age{400LL * 86400};
  // --metrics-listen, and the networks its scrapers come from.
  std::optional<asio::ip::tcp::endpoint> metrics_listen;
  std::vector<std::string> metrics_allow{"127.0.0.0/8"};
};

// The metrics endpoint's address: loopback, or with the scrapers named; never
// the port the clients use. IPv4 only: the HTTP listener under it (civetweb,
// as Debian builds it) neither binds IPv6 nor checks IPv6 clients against
// its access list.
bool plan_metrics(const Args& args, ServePlan& out, std::string& error) {
  const auto listen = args.get("metrics-listen");
  const auto allow = args.get("metrics-allow");
  if (allow) {
    if (!net::AllowList::parse(*allow, error)) {
      error = "--metrics-allow: " + error;
      return false;
    }
    out.metrics_allow.clear();
    std::string rest = *allow;
    for (std::size_t comma; !rest.empty(); rest = comma == std::string::npos ? "" : rest.substr(comma + 1)) {
      comma = rest.find(',');
      std::string block = rest.substr(0, comma);
      block.erase(0, block.find_first_not_of(' '));
      block.erase(block.find_last_not_of(' ') + 1);
      if (block.find(':') != std::string::npos) {
        error = "--metrics-allow takes IPv4 networks only (" + block + ")";
        return false;
      }
      if (!block.empty()) out.metrics_allow.push_back(block);
    }
  }
  if (!listen) return true;
  asio::ip::tcp::endpoint at;
  if (!parse_endpoint("metrics-listen", *listen, at, error)) return false;
  if (at.address().is_v6()) {
    error = "--metrics-listen takes an IPv4 address (" + at.address().to_string() + ")";
    return false;
  }
  if (!at.address().is_loopback() && !allow) {
    error = "--metrics-listen on " + at.address().to_string() +
            ", which is not a loopback address, wants --metrics-allow naming the networks of the scrapers";
    return false;
  }
  const auto& clients = out.settings.listen;
  if (at.port() != 0 && at.port() == clients.port() &&
      (at.address() == clients.address() || at.address().is_unspecified() || clients.address().is_unspecified())) {
    error = "--metrics-listen must not be the port the clients use (" + std::to_string(at.port()) + ")";
    return false;
  }
  out.metrics_listen = at;
  return true;
}

// false, with error naming the setting, for a value serve cannot run with.
// load_cas: read the trusted CA file too (a reload reads it itself).
bool plan_serve(const Args& args, ServePlan& out, std::string& error, bool load_cas) {
  if (!store_choice_ok(args, error)) return false;
  net::ServerSettings& settings = out.settings;
  std::size_t n = 0;
  double secs = 0;
  bool ok = true;
  if (auto v = args.get("listen")) ok = ok && parse_endpoint("listen", *v, settings.listen, error);
  if (auto v = args.get("allow"); ok && v) {
    auto allow = net::AllowList::parse(*v, error);
    ok = allow.has_value();
    if (ok) settings.allow = *allow;
  }
  if (auto v = args.get("max-connections"); ok && v)
    ok = parse_size("max-connections", *v, settings.max_connections, error);
  if (auto v = args.get("max-connections-per-address"); ok && v)
    ok = parse_size("max-connections-per-address", *v, settings.max_connections_per_address, error);
  // How many addresses count as one client, for every per-address limit.
  const auto prefix = [&](const char* name, unsigned most, unsigned& bits) {
    const auto v = args.get(name);
    if (!ok || !v) return;
    ok = parse_size(name, *v, n, error);
    if (ok && (n < 1 || n > most)) {
      error = std::string("--") + name + " must be between 1 and " + std::to_string(most);
      ok = false;
    }
    bits = static_cast<unsigned>(n);
  };
  prefix("ipv4-prefix", 32, settings.peer_limits.grouping.ipv4_prefix);
  prefix("ipv6-prefix", 128, settings.peer_limits.grouping.ipv6_prefix);
  settings.proxy_protocol = args.get("proxy-protocol").has_value();
  if (auto v = args.get("proxy-from"); ok && v) {
    auto from = net::AllowList::parse(*v, error);
    ok = from.has_value();
    if (ok) settings.proxy_from = *from;
  }
  if (auto v = args.get("listen-tls"); ok && v) {
    asio::ip::tcp::endpoint at;
    ok = parse_endpoint("listen-tls", *v, at, error);
    settings.listen_tls = at;
  }
  settings.tls.cert = args.get("tls-cert").value_or("");
  settings.tls.key = args.get("tls-key").value_or("");
  settings.tls.client_ca = args.get("tls-client-ca").value_or("");
  settings.require_tls = args.get("require-tls").has_value();
  if (ok && settings.listen_tls && (settings.tls.cert.empty() || settings.tls.key.empty())) {
    error = "--listen-tls needs --tls-cert and --tls-key";
    ok = false;
  }
  if (ok && !settings.listen_tls) {
    for (const char* name : {"tls-cert", "tls-key", "tls-client-ca", "require-tls"})
      if (args.get(name)) {
        error = std::string("--") + name + " needs --listen-tls";
        ok = false;
        break;
      }
  }
  if (ok && settings.listen_tls && load_cas && !net::TlsContext::server(settings.tls, error)) {
    error = "TLS: " + error;
    ok = false;
  }
  if (auto v = args.get("max-request-bytes"); ok && v) {
    ok = parse_size("max-request-bytes", *v, n, error);
    if (ok && (n < 1 || n > 0xFFFFFFFFu)) {
      error = "--max-request-bytes must be between 1 and 4294967295";
      ok = false;
    }
    settings.max_request_bytes = n;
  }
  if (auto v = args.get("max-buffered-bytes"); ok && v)
    ok = parse_size("max-buffered-bytes", *v, settings.max_buffered_bytes, error);
  if (auto v = args.get("frame-timeout"); ok && v) {
    ok = parse_seconds("frame-timeout", *v, secs, error) && secs > 0;
    if (!ok && error.empty()) error = "--frame-timeout must be above 0";
    settings.frame_timeout = to_millis(secs);
  }
  if (auto v = args.get("send-timeout"); ok && v) {
    ok = parse_seconds("send-timeout", *v, secs, error) && secs > 0;
    if (!ok && error.empty()) error = "--send-timeout must be above 0";
    settings.send_timeout = to_millis(secs);
  }
  if (auto v = args.get("idle-timeout"); ok && v) {
    ok = parse_seconds("idle-timeout", *v, secs, error);
    settings.idle_timeout = to_millis(secs);
  }
  const ServeThreads sized = serve_threads_for(usable_cores());
  settings.io_threads = sized.loops;
  settings.workers = sized.workers;
  if (auto v = args.get("threads"); ok && v) ok = parse_size("threads", *v, settings.io_threads, error);
  if (auto v = args.get("workers"); ok && v) ok = parse_size("workers", *v, settings.workers, error);
  if (auto v = args.get("trusted-ca-file"); ok && v) {
    ok = !load_cas || settings.policy.load_trusted_cas(*v, error);
    settings.trusted_ca_file = *v;
  }
  if (ok) {
    bool allow_change = false;
    ok = parse_choice(args, "subject-change", "allow", "refuse", allow_change, error) &&
         parse_choice(args, "new-users", "allow", "import-only", settings.policy.allow_new_users, error);
    settings.policy.keep_subject = !allow_change;
  }
  auth::PeerLimitSettings& limits = settings.peer_limits;
  if (auto v = args.get("max-refused-hellos"); ok && v)
    ok = parse_size("max-refused-hellos", *v, limits.max_refused_hellos, error);
  if (auto v = args.get("lockout"); ok && v) {
    ok = parse_seconds("lockout", *v, secs, error);
    limits.lockout = to_millis(secs);
  }
  if (auto v = args.get("max-unauthenticated"); ok && v)
    ok = parse_size("max-unauthenticated", *v, limits.max_unauthenticated, error);
  if (auto v = args.get("hello-timeout"); ok && v) {
    ok = parse_seconds("hello-timeout", *v, secs, error);
    settings.hello_timeout = to_millis(secs);
  }
  if (auto v = args.get("max-fetches"); ok && v) ok = parse_size("max-fetches", *v, limits.max_fetches, error);
  if (auto v = args.get("max-unknown-fetches"); ok && v)
    ok = parse_size("max-unknown-fetches", *v, limits.max_misses, error);
  if (auto v = args.get("max-distinct-users"); ok && v)
    ok = parse_size("max-distinct-users", *v, limits.max_distinct_users, error);
  if (auto v = args.get("max-stores"); ok && v) ok = parse_size("max-stores", *v, limits.max_stores, error);
  if (auto v = args.get("max-stores-per-user"); ok && v)
    ok = parse_size("max-stores-per-user", *v, limits.max_stores_per_user, error);
  ok = ok && parse_retention(args, out.retention, error);
  settings.keep_versions = out.retention.keep_versions;
  if (auto v = args.get("purge-interval"); ok && v) {
    ok = parse_seconds("purge-interval", *v, secs, error);
    out.purge_every = to_millis(secs);
  }
  out.create = args.get("create").has_value();
  ok = ok && parse_choice(args, "audit", "on", "off", out.audit, error);
  if (auto v = args.get("audit-days"); ok && v) {
    ok = parse_size("audit-days", *v, n, error);
    if (ok && n > 1000000) {
      error = "--audit-days must be at most 1000000";
      ok = false;
    }
    out.audit_age = std::chrono::seconds(static_cast<long long>(n) * 86400);
  }
  ok = ok && plan_metrics(args, out, error);
  if (ok && (settings.io_threads == 0 || settings.workers == 0)) {
    error = "--threads and --workers must be at least 1";
    ok = false;
  }
  return ok;
}

// Reads the settings file again for a reload. The live settings (allow,
// and the paths of the access codes and the trusted CAs) take the file's
// values unless the command line gives them; a change to any other
// setting is logged as waiting for a restart, and so is an access-code or
// CA file that comes or goes (the codes would fall back to
// TAV_ACCESS_CODE, the CA check would stop or start half-way). A file with
// a problem changes nothing, and says why.
class Rereader {
 public:
  Rereader(std::string path, Args command_line, Args running, std::vector<FlagInfo> flags)
      : path_(std::move(path)),
        command_line_(std::move(command_line)),
        running_(std::move(running)),
        flags_(std::move(flags)) {}

  std::optional<net::LiveSettings> operator()() {
    Args named;
    named.flags["config"] = path_;
    const auto file = load_config(named);
    const auto problems = config_problems(*file, [](const Args& one, std::string& e) {
      ServePlan unused;
      return plan_serve(one, unused, e, false);
    });
    Args fresh = command_line_;
    merge_config(fresh, flags_, *file);
    ServePlan plan;
    std::string error;
    if (problems.empty() && !plan_serve(fresh, plan, error, false)) error = path_ + ": " + error;
    if (!problems.empty() || !error.empty()) {
      for (const auto& p : problems.empty() ? std::vector<std::string>{error} : problems)
        log::write_line("reload: settings kept: " + log::escape_bytes(p, log::kMaxLoggedErrorBytes), log::Level::Error);
      return std::nullopt;
    }
    for (const Setting& s : serve_settings())
      if (!s.live && running_.get(s.flag.name) != fresh.get(s.flag.name))
        log::write_line(std::string("reload: ") + s.flag.name + " changed in " + path_ + ", which takes a restart",
                        log::Level::Warning);
    for (const char* name : {"access-code-file", "trusted-ca-file"}) {
      const std::string was = running_.get(name).value_or("");
      const std::string now = fresh.get(name).value_or("");
      if (was == now) continue;
      if (was.empty() || now.empty()) {
        log::write_line(std::string("reload: ") + name + (now.empty() ? " removed from " : " added to ") + path_ +
                            ", which takes a restart",
                        log::Level::Warning);
        continue;
      }
      log::write_line(std::string("reload: ") + name + " now " + now + " (was " + was + ")");
      running_.flags[name] = now;
    }
    if (running_.get("allow") != fresh.get("allow")) {
      log::write_line("reload: allow now " + fresh.get("allow").value_or("127.0.0.0/8,::1/128 (the default)") +
                      " (was " + running_.get("allow").value_or("127.0.0.0/8,::1/128") + ")");
      if (auto v = fresh.get("allow")) running_.flags["allow"] = *v;
      else running_.flags.erase("allow");
    }
    return net::LiveSettings{plan.settings.allow, running_.get("access-code-file").value_or(""),
                             running_.get("trusted-ca-file").value_or("")};
  }

 private:
  std::string path_;
  Args command_line_;
  Args running_;  // what the server runs with now
  std::vector<FlagInfo> flags_;
};

}  // namespace

int serve(int argc, char** argv) {
  SignalsHeld signals_held;
  const CommandInfo info{"serve", "serve [options]",
                         "Serves certificates to TAV clients until SIGTERM or SIGINT; SIGHUP reads the\n"
                         "access codes and trusted CAs again, with the settings file's allow,\n"
                         "access-code-file and trusted-ca-file. Each setting may also be a line\n"
                         "\"NAME = VALUE\" of the settings file (--config; else\n"
                         "/etc/tav-server/tav-server.conf, if there is one); a flag wins over the file.\n"
                         "Exit status 0 after a clean stop, 1 when it cannot start (no database: see\n"
                         "--create; a problem in the settings file), 2 on bad arguments.",
                         serve_flags()};
  int status = 0;
  auto args = parse_command(argc, argv, 2, info, status);
  if (!args) return status;
  const Args command_line = *args;
  const auto file = load_config(*args);
  if (file) {
    const auto problems = config_problems(*file, [](const Args& one, std::string& e) {
      ServePlan unused;
      return plan_serve(one, unused, e, true);
    });
    for (const auto& p : problems) start_failed(p);
    if (!problems.empty()) return kExitFailure;
    merge_config(*args, info.flags, *file);
  }
  std::string error;
  if (!store_choice_ok(*args, error)) return usage_error(info, error);

  ServePlan plan;
  const bool ok = plan_serve(*args, plan, error, true);
  net::ServerSettings& settings = plan.settings;
  if (!ok) return usage_error(info, error);
  if (file) settings.reread = Rereader(file->path, command_line, *args, info.flags);
  const bool create = plan.create;
  const storage::Retention& retention = plan.retention;
  const std::chrono::milliseconds purge_every = plan.purge_every;

  if (!disable_core_dumps(error)) return start_failed(error);
  settings.access_code_file = args->get("access-code-file").value_or("");
  auto codes = auth::load_access_codes(settings.access_code_file, error);
  if (!codes) return usage_error(info, error);

  umask(077);
  raise_descriptor_limit();
  std::signal(SIGPIPE, SIG_IGN);
  std::string store_name;
  // On SQLite the event loops answer fetches themselves: one connection for
  // each, and one for the history purger, so that none of them ever waits
  // for a worker's group commit to hand a connection back.
  if (const auto state = create ? DatabaseState::TavServer : probe_store(*args, error);
      state != DatabaseState::TavServer)
    return start_failed(error + (state == DatabaseState::Missing ? " (--create makes one)" : ""));
  auto store = open_store(*args, settings.workers, store_name, error, settings.io_threads + 1, true);
  if (!store) return start_failed(error);

  try {
    // Declared before the server, so that it outlives every session and
    // writes what they recorded once the server has stopped.
    std::optional<storage::AuditTrail> audit;
    if (plan.audit) {
      audit.emplace(*store);
      settings.audit = &*audit;
    }
    Purger purger(*store, retention, plan.audit ? plan.audit_age : std::chrono::seconds(0), purge_every);
    // Before the server, which counts into it; its endpoint after the
    // server, so that no scrape reads the server once it is gone.
    std::shared_ptr<metrics::Metrics> counted;
    if (plan.metrics_listen) {
      counted = std::make_shared<metrics::Metrics>(TAV_VERSION_STRING, sqlite_path(*args) ? "sqlite" : "postgres");
      settings.metrics = counted.get();
    }
    net::Server server(settings, *codes, *store);
    std::optional<metrics::Endpoint> endpoint;
    if (plan.metrics_listen) {
      endpoint.emplace(plan.metrics_listen->address().to_string(), plan.metrics_listen->port(), plan.metrics_allow,
                       counted);
      log::write_line("metrics at http://" + plan.metrics_listen->address().to_string() + ":" +
                      std::to_string(endpoint->port()) + "/metrics");
    }
    server.catch_signals();
    signals_held.release();
    if (file) log::write_line("settings from " + file->path);
    if (auto path = args->get("port-file")) {
      // Written whole and renamed into place, so a reader never sees half a number.
      const std::string tmp = *path + ".tmp";
      {
        std::ofstream out(tmp, std::ios::trunc);
        out << server.port() << "\n";
        // The TLS listener's port on a line of its own after it.
        if (server.tls_port()) out << server.tls_port() << "\n";
      }
      std::rename(tmp.c_str(), path->c_str());
    }
    log::write_line(
        "listening on " + settings.listen.address().to_string() + ":" + std::to_string(server.port()) + " store " +
        store_name + ", " + std::to_string(settings.io_threads) + " loop(s), " + std::to_string(settings.workers) +
        " worker(s), " + std::to_string(codes->size()) + " access code(s), " +
        (settings.policy.trusted_count() ? std::to_string(settings.policy.trusted_count()) + " trusted CA(s)"
                                         : std::string("no CA check")) +
        (settings.policy.keep_subject ? ", subject kept" : ", subject may change") +
        (settings.policy.allow_new_users ? ", new users by store" : ", new users by import only") +
        (settings.proxy_protocol ? ", PROXY protocol v2 headers required" : "") +
        (settings.listen_tls ? ", TLS on " + settings.listen_tls->address().to_string() + ":" +
                                   std::to_string(server.tls_port()) + " " + server.tls_context()->summary()
                             : std::string()) +
        (settings.require_tls ? ", plain fetches and stores refused" : "") +
        (plan.audit ? ", audit trail kept " + (plan.audit_age.count()
                                                   ? std::to_string(plan.audit_age.count() / 86400) + " days"
                                                   : std::string("for ever"))
                    : std::string(", no audit trail")));
    server.run(true);
    log::write_line("stopped");
  } catch (const std::exception& e) {
    return start_failed(e.what());
  }
  return 0;
}

bool serve_settings_ok(const Args& args, std::string& error) {
  ServePlan unused;
  return plan_serve(args, unused, error, true);
}

}  // namespace tav::cli
