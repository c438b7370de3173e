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
#include "cli/options.h"
#include "cli/store_options.h"
#include "log/request_log.h"
#include "net/server.h"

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
  std::vector<FlagInfo> f = {
      {"listen", "ADDRESS:PORT", "where to listen (default 127.0.0.1:7001; [::1]:7001 for IPv6)", 'l'},
      {"access-code-file", "PATH", "access codes, one per line (else TAV_ACCESS_CODE)"},
      {"allow", "CIDR,...", "client networks allowed to connect (default 127.0.0.0/8,::1/128)"},
      {"max-connections", "N", "open connections at most (default 4096)"},
      {"max-connections-per-address", "N", "open connections per client address (default 256; 0 = off)"},
      {"proxy-protocol", nullptr, "every connection starts with a PROXY protocol v2 header (behind a balancer)"},
      {"proxy-from", "CIDR,...", "with --proxy-protocol, the balancers' own addresses (default 127.0.0.0/8,::1/128)"},
      {"max-request-bytes", "N", "largest request frame length (default 1048576)"},
      {"max-buffered-bytes", "N", "bytes all store frames and unsent replies may hold (default 268435456; 0 = off)"},
      {"frame-timeout", "SECONDS", "time from a frame's first byte to its last (default 30)"},
      {"send-timeout", "SECONDS", "time for a reply that did not go out at once to be sent (default 30)"},
      {"idle-timeout", "SECONDS", "close connections idle this long between requests (default 0 = never)"},
      {"threads", "N", "event loop threads (default 2)"},
      {"workers", "N", "threads and store connections for requests (default 8)"},
      {"port-file", "PATH", "write the port actually bound here (useful with port 0)"},
      {"trusted-ca-file", "PATH", "stored certificates must chain to one of these PEM CAs (default: no check)"},
      {"subject-change", "refuse|allow", "may a store change a user's certificate subject (default refuse)"},
      {"new-users", "allow|import-only", "may a store create a user (default allow)"},
      {"max-refused-hellos", "N", "refused hellos per address per minute before a lockout (default 10; 0 = off)"},
      {"lockout", "SECONDS", "how long a locked-out address is refused (default 300)"},
      {"max-unauthenticated", "N", "connections per address without a good hello (default 16; 0 = off)"},
      {"hello-timeout", "SECONDS", "close connections without a good hello after this (default 30; 0 = never)"},
      {"max-fetches", "N", "fetches per address per minute (default 600; 0 = off)"},
      {"max-unknown-fetches", "N", "fetches answered \"#\" per address per minute (default 60; 0 = off)"},
      {"max-stores", "N", "stores per address per minute (default 60; 0 = off)"},
      {"max-stores-per-user", "N", "stores to one user ID per minute, from any address (default 10; 0 = off)"},
      {"purge-interval", "SECONDS", "how often the history retention is applied (default 3600; 0 = never)"},
      {"create", nullptr, "make the database when there is none (without it, a missing one is an error)"},
  };
  for (const FlagInfo& s : retention_flags()) f.push_back(s);
  for (const FlagInfo& s : store_flags()) f.push_back(s);
  return f;
}

std::chrono::milliseconds to_millis(double seconds) {
  return std::chrono::milliseconds(static_cast<long long>(seconds * 1000.0 + 0.5));
}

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
class Purger {
 public:
  Purger(storage::CertificateStore& store, storage::Retention retention, std::chrono::milliseconds every)
      : store_(store), retention_(retention), every_(every) {
    if (every_.count() > 0 && (retention_.keep_versions > 0 || retention_.max_age.count() > 0))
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
      lock.lock();
      wake_.wait_for(lock, every_, [this] { return stop_; });
    }
  }

  storage::CertificateStore& store_;
  storage::Retention retention_;
  std::chrono::milliseconds every_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

// A thousand connections need more descriptors than the usual soft limit.
void raise_descriptor_limit() {
  rlimit lim{};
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
  if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    error = "cannot turn off core dumps (prctl)";
    return false;
  }
  return true;
}

}  // namespace

int serve(int argc, char** argv) {
  SignalsHeld signals_held;
  const CommandInfo info{"serve", "serve [options]",
                         "Serves certificates to TAV clients until SIGTERM or SIGINT; SIGHUP reads the\n"
                         "access codes and trusted CAs again. Exit status 0 after a clean stop, 1 when\n"
                         "it cannot start (no database: see --create), 2 on bad arguments.",
                         serve_flags()};
  int status = 0;
  auto args = parse_command(argc, argv, 2, info, status);
  if (!args) return status;
  std::string error;
  if (!store_choice_ok(*args, error)) return usage_error(info, error);

  net::ServerSettings settings;
  std::size_t n = 0;
  double secs = 0;
  bool ok = true;
  if (auto v = args->get("listen")) ok = ok && parse_endpoint("listen", *v, settings.listen, error);
  if (auto v = args->get("allow"); ok && v) {
    auto allow = net::AllowList::parse(*v, error);
    ok = allow.has_value();
    if (ok) settings.allow = *allow;
  }
  if (auto v = args->get("max-connections"); ok && v)
    ok = parse_size("max-connections", *v, settings.max_connections, error);
  if (auto v = args->get("max-connections-per-address"); ok && v)
    ok = parse_size("max-connections-per-address", *v, settings.max_connections_per_address, error);
  settings.proxy_protocol = args->get("proxy-protocol").has_value();
  if (auto v = args->get("proxy-from"); ok && v) {
    auto from = net::AllowList::parse(*v, error);
    ok = from.has_value();
    if (ok) settings.proxy_from = *from;
  }
  if (auto v = args->get("max-request-bytes"); ok && v) {
    ok = parse_size("max-request-bytes", *v, n, error);
    if (ok && (n < 1 || n > 0xFFFFFFFFu)) {
      error = "--max-request-bytes must be between 1 and 4294967295";
      ok = false;
    }
    settings.max_request_bytes = n;
  }
  if (auto v = args->get("max-buffered-bytes"); ok && v)
    ok = parse_size("max-buffered-bytes", *v, settings.max_buffered_bytes, error);
  if (auto v = args->get("frame-timeout"); ok && v) {
    ok = parse_seconds("frame-timeout", *v, secs, error) && secs > 0;
    if (!ok && error.empty()) error = "--frame-timeout must be above 0";
    settings.frame_timeout = to_millis(secs);
  }
  if (auto v = args->get("send-timeout"); ok && v) {
    ok = parse_seconds("send-timeout", *v, secs, error) && secs > 0;
    if (!ok && error.empty()) error = "--send-timeout must be above 0";
    settings.send_timeout = to_millis(secs);
  }
  if (auto v = args->get("idle-timeout"); ok && v) {
    ok = parse_seconds("idle-timeout", *v, secs, error);
    settings.idle_timeout = to_millis(secs);
  }
  if (auto v = args->get("threads"); ok && v) ok = parse_size("threads", *v, settings.io_threads, error);
  if (auto v = args->get("workers"); ok && v) ok = parse_size("workers", *v, settings.workers, error);
  if (auto v = args->get("trusted-ca-file"); ok && v) {
    ok = settings.policy.load_trusted_cas(*v, error);
    settings.trusted_ca_file = *v;
  }
  if (ok) {
    bool allow_change = false;
    ok = parse_choice(*args, "subject-change", "allow", "refuse", allow_change, error) &&
         parse_choice(*args, "new-users", "allow", "import-only", settings.policy.allow_new_users, error);
    settings.policy.keep_subject = !allow_change;
  }
  auth::PeerLimitSettings& limits = settings.peer_limits;
  if (auto v = args->get("max-refused-hellos"); ok && v)
    ok = parse_size("max-refused-hellos", *v, limits.max_refused_hellos, error);
  if (auto v = args->get("lockout"); ok && v) {
    ok = parse_seconds("lockout", *v, secs, error);
    limits.lockout = to_millis(secs);
  }
  if (auto v = args->get("max-unauthenticated"); ok && v)
    ok = parse_size("max-unauthenticated", *v, limits.max_unauthenticated, error);
  if (auto v = args->get("hello-timeout"); ok && v) {
    ok = parse_seconds("hello-timeout", *v, secs, error);
    settings.hello_timeout = to_millis(secs);
  }
  if (auto v = args->get("max-fetches"); ok && v) ok = parse_size("max-fetches", *v, limits.max_fetches, error);
  if (auto v = args->get("max-unknown-fetches"); ok && v)
    ok = parse_size("max-unknown-fetches", *v, limits.max_misses, error);
  if (auto v = args->get("max-stores"); ok && v) ok = parse_size("max-stores", *v, limits.max_stores, error);
  if (auto v = args->get("max-stores-per-user"); ok && v)
    ok = parse_size("max-stores-per-user", *v, limits.max_stores_per_user, error);
  storage::Retention retention;
  ok = ok && parse_retention(*args, retention, error);
  settings.keep_versions = retention.keep_versions;
  std::chrono::milliseconds purge_every{3600 * 1000};
  if (auto v = args->get("purge-interval"); ok && v) {
    ok = parse_seconds("purge-interval", *v, secs, error);
    purge_every = to_millis(secs);
  }
  const bool create = args->get("create").has_value();
  if (ok && (settings.io_threads == 0 || settings.workers == 0)) {
    error = "--threads and --workers must be at least 1";
    ok = false;
  }
  if (!ok) return usage_error(info, error);

  if (!disable_core_dumps(error)) {
    std::fprintf(stderr, "tav-server serve: %s\n", error.c_str());
    return 1;
  }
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
      state != DatabaseState::TavServer) {
    std::fprintf(stderr, "tav-server serve: %s%s\n", error.c_str(),
                 state == DatabaseState::Missing ? " (--create makes one)" : "");
    return 1;
  }
  auto store = open_store(*args, settings.workers, store_name, error, settings.io_threads + 1, true);
  if (!store) {
    std::fprintf(stderr, "tav-server serve: %s\n", error.c_str());
    return 1;
  }

  try {
    Purger purger(*store, retention, purge_every);
    net::Server server(settings, *codes, *store);
    server.catch_signals();
    signals_held.release();
    if (auto path = args->get("port-file")) {
      // Written whole and renamed into place, so a reader never sees half a number.
      const std::string tmp = *path + ".tmp";
      {
        std::ofstream out(tmp, std::ios::trunc);
        out << server.port() << "\n";
      }
      std::rename(tmp.c_str(), path->c_str());
    }
    log::write_line("listening on " + settings.listen.address().to_string() + ":" + std::to_string(server.port()) +
                    " store " + store_name + ", " + std::to_string(codes->size()) + " access code(s), " +
                    (settings.policy.trusted_count()
                         ? std::to_string(settings.policy.trusted_count()) + " trusted CA(s)"
                         : std::string("no CA check")) +
                    (settings.policy.keep_subject ? ", subject kept" : ", subject may change") +
                    (settings.policy.allow_new_users ? ", new users by store" : ", new users by import only") +
                    (settings.proxy_protocol ? ", PROXY protocol v2 headers required" : ""));
    server.run(true);
    log::write_line("stopped");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tav-server serve: %s\n", e.what());
    return 1;
  }
  return 0;
}

}  // namespace tav::cli
