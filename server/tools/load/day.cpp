// SPDX-License-Identifier: Apache-2.0
// tav-load day: a working day from 07:00 to 19:00 played in --duration
// seconds (day_schedule.h). Up to N clients (--connections) sign in as the
// schedule's share of clients rises, each on a connection of its own (a
// good hello, then a fetch of its certificate), and sign out as it falls;
// the signed-in clients make the schedule's fetches and stores, each a
// share of --peak-fetches and --peak-stores per second; and a burst of
// hellos with a wrong code, from a few addresses of 127.66.0.0/24 so that
// their lockouts do not touch the good clients, comes at its hour, a share
// of --peak-bad-hellos per second, each on a connection of its own.
// With --upload-rate the stores arrive at that many bytes a second, as from
// clients on a slow link, and the server holds their frames meanwhile.
//
// The rates are open-loop: a dispatcher hands out the requests as they
// fall due, whatever the replies' latency, and a client busy with one
// leaves the next to another. Requests that fell due but found no free
// client by the end are reported as missed: a day the generator could not
// keep up with.
//
// It prints a line per hour of the day and the totals at the end; the
// picture of the day is what the server's metrics show (bench/run-day.sh).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "day_schedule.h"
#include "modes.h"
#include "wire.h"
#include "workload.h"

namespace tav::load {
namespace {

constexpr int kReplyTimeoutSeconds = 10;
constexpr std::chrono::milliseconds kTick{2};
constexpr unsigned kBadAddresses = 8;

// A TCP connection from a source address of the loopback; -1 on failure.
int connect_from(const std::string& host, unsigned port, const std::string& source) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  sockaddr_in local{};
  local.sin_family = AF_INET;
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1 ||
      ::inet_pton(AF_INET, source.c_str(), &local.sin_addr) != 1)
    return -1;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void set_timeouts(int fd) {
  timeval tv{kReplyTimeoutSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// All but the last byte of a request, in pieces paced to bytes_per_second:
// a client on a slow link, whose frame the server holds meanwhile.
bool upload(int fd, const std::string& request, double bytes_per_second) {
  constexpr std::size_t kPiece = 1024;
  const auto start = Clock::now();
  for (std::size_t sent = 0; sent + 1 < request.size();) {
    const std::size_t piece = std::min(kPiece, request.size() - 1 - sent);
    if (!send_all(fd, std::string_view(request).substr(sent, piece))) return false;
    sent += piece;
    std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                                              static_cast<double>(sent) / bytes_per_second)));
  }
  return true;
}

double percentile(std::vector<float>& v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(v.size())));
  return v[std::min(v.size() - 1, rank == 0 ? 0 : rank - 1)];
}

// What the dispatcher hands out: requests due and not yet taken, and how
// many clients are to be signed in.
struct Dispatch {
  std::mutex mutex;
  std::condition_variable work;                           // signed-in clients wait here for requests
  std::condition_variable roster;                         // signed-out clients wait here to sign in
  std::condition_variable bad_work;                       // the bad hellos' thread
  unsigned long fetches = 0, stores = 0, bad_hellos = 0;  // due, not yet taken
  unsigned clients = 0;
  bool over = false;
};

struct Counts {
  std::atomic<unsigned long> fetches{0}, fetch_failures{0}, stores{0}, store_refusals{0}, sign_ins{0},
      sign_in_failures{0}, broken{0}, bad_hellos{0}, bad_refused{0}, bad_closed{0};
};

}  // namespace

int day(const Options& o) {
  if (!std::getenv("TAV_ACCESS_CODE")) {
    std::fprintf(stderr, "tav-load: set TAV_ACCESS_CODE\n");
    return 2;
  }
  raise_descriptor_limit();
  const Workload w = make_workload(o);
  const DaySchedule schedule;
  const double hour_seconds = o.duration / (DaySchedule::kLastHour - DaySchedule::kFirstHour);
  const std::string prefix = "day-" + std::to_string(::getpid()) + "-";

  // Every client's record is there before the day starts.
  std::vector<std::string> records(o.connections);
  {
    std::mt19937 rng(1);
    const int fd = connect_to(o.host, o.port);
    if (fd < 0 || !hello_ok(w, blocking_request(fd, Target::Tav, hello_request(w)))) {
      std::fprintf(stderr, "tav-load day: no session with %s:%u\n", o.host.c_str(), o.port);
      if (fd >= 0) ::close(fd);
      return 2;
    }
    for (unsigned i = 0; i < o.connections; ++i) {
      records[i] = w.record(i, rng);
      const auto reply =
          blocking_request(fd, Target::Tav, tav_frame('W', prefix + std::to_string(i) + "$" + records[i]));
      if (!reply || *reply != "OK") {
        std::fprintf(stderr, "tav-load day: the first store of client %u was answered %s\n", i,
                     reply ? reply->c_str() : "with nothing");
        ::close(fd);
        return 2;
      }
    }
    ::close(fd);
  }
  // A pause, so that a scrape every second or two sees those stores apart
  // from the day's.
  std::this_thread::sleep_for(std::chrono::seconds(2));

  Dispatch d;
  Counts n;
  std::mutex latency_mutex;
  std::vector<float> fetch_us, store_us;

  std::vector<std::thread> threads;
  for (unsigned i = 0; i < o.connections; ++i)
    threads.emplace_back([&, i] {
      const std::string user = prefix + std::to_string(i);
      const std::string fetch = tav_frame('X', user);
      std::string store = tav_frame('W', user + "$" + records[i]);
      std::vector<float> my_fetch_us, my_store_us;
      int fd = -1;
      const auto drop = [&] {
        if (fd >= 0) ::close(fd);
        fd = -1;
      };
      for (;;) {
        bool is_store = false;
        {
          std::unique_lock<std::mutex> lock(d.mutex);
          // Signed out: wait to be among the clients, then sign in.
          if (i >= d.clients && !d.over) {
            lock.unlock();
            drop();
            lock.lock();
            d.roster.wait(lock, [&] { return d.over || i < d.clients; });
          }
          if (d.over) break;
          if (fd >= 0) {
            d.work.wait(lock, [&] { return d.over || i >= d.clients || d.stores > 0 || d.fetches > 0; });
            if (d.over) break;
            if (i >= d.clients) continue;
            is_store = d.stores > 0;
            --(is_store ? d.stores : d.fetches);
          }
        }
        if (fd < 0) {
          // A sign-in: a good hello and the certificate.
          fd = connect_to(o.host, o.port);
          bool ok = fd >= 0;
          if (ok) set_timeouts(fd);
          ok = ok && hello_ok(w, blocking_request(fd, Target::Tav, hello_request(w)));
          const auto got = ok ? blocking_request(fd, Target::Tav, fetch) : std::nullopt;
          if (!got || *got != records[i]) {
            ++n.sign_in_failures;
            drop();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
          } else {
            ++n.sign_ins;
          }
          continue;
        }
        if (is_store && o.upload_rate > 0 && !upload(fd, store, o.upload_rate)) {
          ++n.broken;
          drop();
          continue;
        }
        // The reply's time counts from the request's last byte, as the
        // server's own does.
        const auto t0 = Clock::now();
        const auto reply = is_store && o.upload_rate > 0
                               ? blocking_request(fd, Target::Tav, store.substr(store.size() - 1))
                               : blocking_request(fd, Target::Tav, is_store ? store : fetch);
        const float us = std::chrono::duration<float, std::micro>(Clock::now() - t0).count();
        if (!reply) {
          ++n.broken;
          drop();
          continue;
        }
        if (is_store) {
          ++n.stores;
          if (*reply != "OK") ++n.store_refusals;
          my_store_us.push_back(us);
        } else {
          ++n.fetches;
          if (*reply != records[i]) ++n.fetch_failures;
          my_fetch_us.push_back(us);
        }
      }
      drop();
      std::lock_guard<std::mutex> lock(latency_mutex);
      fetch_us.insert(fetch_us.end(), my_fetch_us.begin(), my_fetch_us.end());
      store_us.insert(store_us.end(), my_store_us.begin(), my_store_us.end());
    });

  // The bad hellos: each on a new connection with a wrong code.
  std::thread bad([&] {
    const std::string wrong = tav_frame('V', std::string(9, 'z'));
    for (unsigned long k = 0;; ++k) {
      {
        std::unique_lock<std::mutex> lock(d.mutex);
        d.bad_work.wait(lock, [&] { return d.over || d.bad_hellos > 0; });
        if (d.over) break;
        --d.bad_hellos;
      }
      ++n.bad_hellos;
      const int fd = connect_from(o.host, o.port, "127.66.0." + std::to_string(1 + k % kBadAddresses));
      if (fd < 0) {
        ++n.bad_closed;
        continue;
      }
      set_timeouts(fd);
      const auto reply = blocking_request(fd, Target::Tav, wrong);
      ++(reply ? n.bad_refused : n.bad_closed);  // a locked-out address is closed at the door
      ::close(fd);
    }
  });

  // The dispatcher: what has fallen due since the last tick.
  const auto start = Clock::now();
  // started= is the wall clock at 07:00, for whoever lines the day up with
  // the server's metrics.
  std::printf(
      "day seconds=%.0f hour=%.1fs clients=%u peak fetches/s=%.0f stores/s=%.0f bad-hellos/s=%.0f started=%.3f\n",
      o.duration, hour_seconds, o.connections, o.peak_fetches, o.peak_stores, o.peak_bad_hellos,
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
  std::fflush(stdout);
  unsigned long fetches_due = 0, stores_due = 0, bad_due = 0;
  unsigned long max_backlog = 0;
  int printed_hour = static_cast<int>(DaySchedule::kFirstHour) - 1;
  unsigned long last_fetches = 0, last_stores = 0, last_bad = 0;
  for (;;) {
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const bool over = seconds >= o.duration;
    const double hour = day_hour(std::min(seconds, o.duration), o.duration);
    const auto total = [&](DayKind k, double peak) {
      return static_cast<unsigned long>(peak * hour_seconds * schedule.due(k, hour));
    };
    const unsigned long f = total(DayKind::Fetch, o.peak_fetches);
    const unsigned long s = total(DayKind::Store, o.peak_stores);
    const unsigned long b = total(DayKind::BadHello, o.peak_bad_hellos);
    const auto clients = static_cast<unsigned>(std::ceil(o.connections * schedule.share(DayKind::Clients, hour)));
    bool roster_changed = false;
    {
      std::lock_guard<std::mutex> lock(d.mutex);
      d.fetches += f - fetches_due;
      d.stores += s - stores_due;
      d.bad_hellos += b - bad_due;
      roster_changed = d.clients != std::min(clients, o.connections) || over;
      d.clients = std::min(clients, o.connections);
      max_backlog = std::max(max_backlog, d.fetches + d.stores);
      d.over = over;
    }
    // One waiting client woken per new request; all of them when the
    // clients signed in change, so that those beyond the count sign out.
    if (roster_changed) {
      d.work.notify_all();
      d.roster.notify_all();
    } else {
      for (unsigned long k = 0; k < std::min<unsigned long>(f - fetches_due + s - stores_due, o.connections); ++k)
        d.work.notify_one();
    }
    if (b > bad_due || over) d.bad_work.notify_all();
    fetches_due = f;
    stores_due = s;
    bad_due = b;
    if (static_cast<int>(hour) > printed_hour || over) {
      if (printed_hour >= static_cast<int>(DaySchedule::kFirstHour))
        std::printf("hour %02d:00-%02d:00 fetches=%lu stores=%lu bad-hellos=%lu clients-now=%u\n", printed_hour,
                    printed_hour + 1, n.fetches - last_fetches, n.stores - last_stores, n.bad_hellos - last_bad,
                    d.clients);
      std::fflush(stdout);
      printed_hour = static_cast<int>(hour);
      last_fetches = n.fetches;
      last_stores = n.stores;
      last_bad = n.bad_hellos;
    }
    if (over) break;
    std::this_thread::sleep_for(kTick);
  }
  unsigned long missed = 0;
  {
    std::lock_guard<std::mutex> lock(d.mutex);
    missed = d.fetches + d.stores + d.bad_hellos;
  }
  for (auto& t : threads) t.join();
  bad.join();

  std::printf(
      "day fetches=%lu fetch_failures=%lu stores=%lu store_refusals=%lu sign_ins=%lu sign_in_failures=%lu "
      "broken=%lu bad_hellos=%lu bad_refused=%lu bad_closed=%lu missed=%lu max_backlog=%lu "
      "fetch_p99=%.3fms store_p99=%.3fms\n",
      n.fetches.load(), n.fetch_failures.load(), n.stores.load(), n.store_refusals.load(), n.sign_ins.load(),
      n.sign_in_failures.load(), n.broken.load(), n.bad_hellos.load(), n.bad_refused.load(), n.bad_closed.load(),
      missed, max_backlog, percentile(fetch_us, 99) / 1000.0, percentile(store_us, 99) / 1000.0);
  return n.fetch_failures == 0 && n.broken == 0 && n.fetches > 0 ? 0 : 1;
}

}  // namespace tav::load
