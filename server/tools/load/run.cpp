// SPDX-License-Identifier: Apache-2.0
// tav-load run: N connections, each with one request in flight at a time,
// driven by T threads of epoll loops; requests per second and latency
// percentiles over a window.
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "modes.h"
#include "net/tls.h"
#include "wire.h"
#include "workload.h"

namespace tav::load {
namespace {

struct Conn {
  int fd = -1;
  unsigned id = 0;
  std::string record;
  std::string fetch_request;
  std::string store_request;
  std::mt19937 rng;
  const std::string* out = nullptr;  // the request being sent
  std::size_t out_pos = 0;
  bool want_write = false;
  bool is_store = false;
  bool finished = false;
  unsigned sent = 0;
  unsigned bulk = 0;  // with --users: the user asked for
  Clock::time_point t0;
  std::string in;
  std::unique_ptr<net::TlsChannel> tls;  // with --tls-ca
};

struct Window {
  Clock::time_point begin, end;  // counted: replies that arrive in [begin, end)
  bool by_count = false;         // --requests: every reply counts
};

struct ThreadResult {
  std::vector<float> latencies_us;
  unsigned long errors = 0;
  unsigned setup_failures = 0;
  Clock::time_point last_reply{};
  double handshake_us = 0;  // summed over the TLS handshakes of the set-up
  unsigned handshakes = 0, resumed = 0;
};

// recv and send over the connection, plain or TLS, with their return
// values: bytes, 0 for the end, -1 with errno EAGAIN to wait.
ssize_t receive(Conn& c, char* data, std::size_t size) {
  if (!c.tls) return ::recv(c.fd, data, size, 0);
  std::size_t got = 0;
  switch (c.tls->read(data, size, got)) {
    case net::TlsChannel::Status::Done: return static_cast<ssize_t>(got);
    case net::TlsChannel::Status::WantRead:
    case net::TlsChannel::Status::WantWrite: errno = EAGAIN; return -1;
    default: return 0;
  }
}

ssize_t send_some(Conn& c, const char* data, std::size_t size) {
  if (!c.tls) return ::send(c.fd, data, size, MSG_NOSIGNAL);
  std::size_t put = 0;
  switch (c.tls->write(data, size, put)) {
    case net::TlsChannel::Status::Done: return static_cast<ssize_t>(put);
    case net::TlsChannel::Status::WantRead:
    case net::TlsChannel::Status::WantWrite: errno = EAGAIN; return -1;
    default: errno = EPIPE; return -1;
  }
}

// The set-up's blocking request, over TLS when the connection has it.
std::optional<std::string> request_blocking(Conn& c, Target target, std::string_view request) {
  if (!c.tls) return blocking_request(c.fd, target, request);
  for (std::size_t sent = 0; sent < request.size();) {
    const ssize_t n = send_some(c, request.data() + sent, request.size() - sent);
    if (n <= 0) return std::nullopt;
    sent += static_cast<std::size_t>(n);
  }
  std::string in;
  char buf[65536];
  for (;;) {
    const Reply r = parse_tav(in);
    if (r.status == Parse::Bad) return std::nullopt;
    if (r.status == Parse::Done) return std::string(r.body);
    const ssize_t n = receive(c, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    in.append(buf, static_cast<std::size_t>(n));
  }
}

class Runner {
 public:
  Runner(const Options& o, const Workload& w) : o_(o), w_(w) {
    if (!o.tls_ca.empty()) tls_ = tls_context();
  }

  bool tls_ready() const { return o_.tls_ca.empty() || tls_; }

  // Connects and prepares this thread's connections; true when all are ready.
  bool setup(std::vector<Conn>& conns, ThreadResult& result) {
    for (Conn& c : conns) {
      c.rng.seed(c.id + 1);
      c.record = w_.record(c.id, c.rng);
      const std::string user = user_name(c.id);
      if (w_.target == Target::Redis) {
        c.fetch_request = resp_command({"GET", user});
        c.store_request = resp_command({"SET", user, c.record});
      } else {
        c.fetch_request = tav_frame('X', user);
        c.store_request = tav_frame('W', user + "$" + c.record);
      }
      c.fd = connect_to(o_.host, o_.port);
      bool ok = c.fd >= 0;
      if (ok && tls_) {
        // Every connection resumes the session of the one before, unless
        // each is to pay for a full handshake.
        const auto context = o_.tls_resume ? tls_ : tls_context();
        const Clock::time_point t0 = Clock::now();
        ok = context != nullptr;
        if (ok) {
          c.tls = std::make_unique<net::TlsChannel>(context, c.fd, false);
          ok = c.tls->handshake() == net::TlsChannel::Status::Done;
        }
        if (ok) {
          result.handshake_us += std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
          result.handshakes++;
          result.resumed += c.tls->resumed() ? 1 : 0;
        } else if (c.tls) {
          std::fprintf(stderr, "tav-load: %s\n", c.tls->failure().c_str());
        }
      }
      if (ok && w_.target != Target::Redis) ok = hello_ok(w_, request_blocking(c, w_.target, hello_request(w_)));
      if (ok && o_.users > 0) {
        // The records are fill's: nothing to store, one of them to find.
        c.bulk = c.id % o_.users;
        const auto fetched = request_blocking(c, w_.target, tav_frame('X', bulk_user(c.bulk)));
        ok = fetched && is_bulk_record(*fetched, c.bulk);
      } else if (ok) {
        const auto stored = request_blocking(c, w_.target, c.store_request);
        ok = stored && *stored == "OK";
        if (ok) {
          const auto fetched = request_blocking(c, w_.target, c.fetch_request);
          ok = fetched && *fetched == c.record;
        }
      }
      if (!ok) {
        result.setup_failures++;
        c.tls.reset();
        if (c.fd >= 0) ::close(c.fd);
        c.fd = -1;
        c.finished = true;
        continue;
      }
      ::fcntl(c.fd, F_SETFL, ::fcntl(c.fd, F_GETFL) | O_NONBLOCK);
      c.in.reserve(c.record.size() + 64);
    }
    return result.setup_failures == 0;
  }

  void drive(std::vector<Conn>& conns, const Window& window, ThreadResult& result) {
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    std::size_t active = 0;
    for (Conn& c : conns) {
      if (c.finished) continue;
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.ptr = &c;
      ::epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
    }
    for (Conn& c : conns)
      if (!c.finished) begin_request(ep, c, result);
    for (Conn& c : conns) active += c.finished ? 0 : 1;
    if (!window.by_count) result.latencies_us.reserve(1 << 20);
    std::vector<epoll_event> events(std::max<std::size_t>(conns.size(), 1));
    std::vector<char> buf(256 * 1024);
    while (active > 0) {
      const int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), 10);
      if (n < 0 && errno != EINTR) break;
      if (!window.by_count && Clock::now() >= window.end) break;
      for (int i = 0; i < n; ++i) {
        Conn& c = *static_cast<Conn*>(events[static_cast<std::size_t>(i)].data.ptr);
        if (c.finished) continue;
        const bool was_finished = c.finished;
        const std::uint32_t what = events[static_cast<std::size_t>(i)].events;
        if ((what & EPOLLOUT) && c.want_write) flush(ep, c, result);
        if (!c.finished && (what & (EPOLLIN | EPOLLERR | EPOLLHUP))) read_reply(ep, c, window, buf, result);
        if (c.finished && !was_finished) --active;
      }
    }
    for (Conn& c : conns)
      if (c.fd >= 0) ::close(c.fd);
    ::close(ep);
  }

 private:
  void read_reply(int ep, Conn& c, const Window& window, std::vector<char>& buf, ThreadResult& result) {
    for (;;) {
      const ssize_t got = receive(c, buf.data(), buf.size());
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (got <= 0) return fail(ep, c, result);
      c.in.append(buf.data(), static_cast<std::size_t>(got));
      const Reply r = w_.target == Target::Redis ? parse_resp(c.in) : parse_tav(c.in);
      if (r.status == Parse::NeedMore) continue;
      const Clock::time_point t1 = Clock::now();
      const bool good = r.status == Parse::Done && !r.none &&
                        (o_.users > 0 ? is_bulk_record(r.body, c.bulk)
                         : c.is_store ? r.body == "OK"
                                      : r.body == std::string_view(c.record));
      if (!good) return fail(ep, c, result);
      c.in.clear();
      if (window.by_count || (t1 >= window.begin && t1 < window.end)) {
        result.latencies_us.push_back(static_cast<float>(std::chrono::duration<double, std::micro>(t1 - c.t0).count()));
        result.last_reply = t1;
      }
      if ((window.by_count && c.sent >= o_.requests) || (!window.by_count && t1 >= window.end)) {
        c.finished = true;
      } else {
        begin_request(ep, c, result);
      }
      return;
    }
  }

 private:
  // fill's record of user i: its folder, and the certificate at the end
  // (the certificate of each tav-load process differs, so the bytes of the
  // record are not known here).
  static bool is_bulk_record(std::string_view body, unsigned i) {
    const std::string folder = bulk_folder(i) + "$";
    const std::size_t end = body.rfind("-----END CERTIFICATE-----");
    return body.size() > folder.size() && body.substr(0, folder.size()) == folder && end != std::string_view::npos &&
           end + 32 >= body.size();
  }

  void begin_request(int ep, Conn& c, ThreadResult& result) {
    std::uniform_int_distribution<unsigned> pct(0, 99);
    c.is_store = w_.store_percent > 0 && pct(c.rng) < w_.store_percent;
    if (o_.users > 0) {
      c.bulk = std::uniform_int_distribution<unsigned>(0, o_.users - 1)(c.rng);
      c.fetch_request = tav_frame('X', bulk_user(c.bulk));
    }
    c.out = c.is_store ? &c.store_request : &c.fetch_request;
    c.out_pos = 0;
    c.sent++;
    c.t0 = Clock::now();
    flush(ep, c, result);
  }

  void flush(int ep, Conn& c, ThreadResult& result) {
    while (c.out_pos < c.out->size()) {
      const ssize_t n = send_some(c, c.out->data() + c.out_pos, c.out->size() - c.out_pos);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n <= 0) return fail(ep, c, result);
      c.out_pos += static_cast<std::size_t>(n);
    }
    const bool need = c.out_pos < c.out->size();
    if (need != c.want_write) {
      epoll_event ev{};
      ev.events = EPOLLIN | (need ? EPOLLOUT : 0u);
      ev.data.ptr = &c;
      ::epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);
      c.want_write = need;
    }
  }

  void fail(int ep, Conn& c, ThreadResult& result) {
    result.errors++;
    ::epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
    ::close(c.fd);
    c.fd = -1;
    c.finished = true;
  }

  std::shared_ptr<const net::TlsContext> tls_context() const {
    net::TlsClientOptions options;
    options.ca_file = o_.tls_ca;
    options.address = o_.host;
    std::string error;
    auto made = net::TlsContext::client(options, error);
    if (!made) std::fprintf(stderr, "tav-load: TLS: %s\n", error.c_str());
    return made;
  }

  const Options& o_;
  const Workload& w_;
  std::shared_ptr<const net::TlsContext> tls_;
};

double percentile(const std::vector<float>& sorted, double p) {
  if (sorted.empty()) return 0;
  const auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(sorted.size())));
  return sorted[std::min(sorted.size() - 1, rank == 0 ? 0 : rank - 1)];
}

}  // namespace

int run(const Options& o) {
  if (o.target == Target::Tav && !std::getenv("TAV_ACCESS_CODE")) {
    std::fprintf(stderr, "tav-load: set TAV_ACCESS_CODE\n");
    return 2;
  }
  raise_descriptor_limit();
  const Workload w = make_workload(o);
  Runner runner(o, w);
  if (!runner.tls_ready()) return 2;

  std::vector<std::vector<Conn>> shares(o.threads);
  for (unsigned i = 0; i < o.connections; ++i) {
    Conn c;
    c.id = i;
    shares[i % o.threads].push_back(std::move(c));
  }
  std::vector<ThreadResult> results(o.threads);
  std::atomic<unsigned> ready{0};
  std::atomic<bool> go{false};
  Window window;
  window.by_count = o.requests > 0;
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < o.threads; ++t) {
    threads.emplace_back([&, t] {
      runner.setup(shares[t], results[t]);
      ready++;
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      runner.drive(shares[t], window, results[t]);
    });
  }
  while (ready.load() < o.threads) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const Clock::time_point start = Clock::now();
  window.begin = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.warmup));
  window.end = window.begin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.duration));
  if (window.by_count) window.begin = start;
  go.store(true, std::memory_order_release);
  for (auto& t : threads) t.join();

  std::vector<float> all;
  unsigned long errors = 0;
  unsigned setup_failures = 0;
  double handshake_us = 0;
  unsigned handshakes = 0, resumed = 0;
  Clock::time_point last = start;
  for (auto& r : results) {
    handshake_us += r.handshake_us;
    handshakes += r.handshakes;
    resumed += r.resumed;
    all.insert(all.end(), r.latencies_us.begin(), r.latencies_us.end());
    errors += r.errors;
    setup_failures += r.setup_failures;
    last = std::max(last, r.last_reply);
  }
  std::sort(all.begin(), all.end());
  const double elapsed = window.by_count ? std::chrono::duration<double>(last - start).count() : o.duration;
  std::size_t record_bytes = 0;
  for (auto& s : shares)
    for (auto& c : s) record_bytes = std::max(record_bytes, c.record.size());
  std::printf(
      "target=%s connections=%u threads=%u record=%zuB store%%=%u users=%u seconds=%.2f requests=%zu errors=%lu "
      "setup_failures=%u rps=%.0f p50=%.3fms p99=%.3fms max=%.3fms\n",
      target_name(o.target), o.connections, o.threads, record_bytes, o.store_percent, o.users, elapsed, all.size(),
      errors, setup_failures, elapsed > 0 ? static_cast<double>(all.size()) / elapsed : 0.0,
      percentile(all, 50) / 1000.0, percentile(all, 99) / 1000.0, all.empty() ? 0.0 : all.back() / 1000.0);
  if (!o.tls_ca.empty())
    std::printf("tls handshakes=%u resumed=%u handshake_mean=%.3fms\n", handshakes, resumed,
                handshakes ? handshake_us / handshakes / 1000.0 : 0.0);
  return errors == 0 && setup_failures == 0 && !all.empty() ? 0 : 1;
}

}  // namespace tav::load
