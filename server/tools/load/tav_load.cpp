// tav-load: the load generator of the server benchmarks.
//
//   tav-load run   drives N connections, each with one request in flight at
//                  a time (closed loop), against one of three targets:
//                    tav    tav-server: fetches 'X' and stores 'W'
//                    redis  a RESP server: GET and SET of the same record
//                    floor  the fixed-reply server below (tav framing)
//                  and reports requests per second and latency percentiles.
//                  The same event loop, connection count, thread count and
//                  record bytes serve every target; only the few bytes that
//                  frame a request and a reply differ.
//   tav-load hold  opens N connections, authenticates each, keeps them idle
//                  for a while, then checks that each still answers.
//   tav-load race  N connections store M records each for one user, all at
//                  once and with one certificate, and count the replies by
//                  their text: what share of stores racing for one user the
//                  server turns away.
//   tav-load flood many connections that each send most of one large frame
//                  and wait (flood.cpp), for the server's memory figures.
//   tav-load fill  writes N records straight into a SQLite database with the
//                  server's schema (made by the server's own storage code),
//                  in a few large transactions and without the protocol: a
//                  database of a million users in minutes. `run --users N`
//                  then fetches random ones of them.
//   tav-load floor-server
//                  a server of a few lines that answers tav frames from a
//                  per-connection copy of the last stored record, with no
//                  storage, log or checks, on T epoll loops (default 8):
//                  what the generator and the loopback can do at all.
//
// The access code for tav-server comes from TAV_ACCESS_CODE.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include "make_certificate.h"
#include "protocol/pem.h"
#include "storage/store.h"

namespace {

using Clock = std::chrono::steady_clock;

enum class Target { Tav, Redis, Floor };

struct Options {
  Target target = Target::Tav;
  std::string host = "127.0.0.1";
  unsigned port = 7001;
  unsigned connections = 16;
  unsigned threads = 0;   // generator threads; 0: min(connections, 4)
  unsigned requests = 0;  // per connection; 0: run for --duration instead
  double warmup = 1.0;
  double duration = 5.0;
  unsigned store_percent = 0;
  std::size_t record_size = 5120;  // bytes of FOLDER$KEYPEM$CERTPEM
  double hold_seconds = 3.0;
  std::string port_file;
  unsigned floor_threads = 8;
  unsigned users = 0;  // run: fetch random users of a database made by fill; fill: how many
  std::string sqlite_path;
};

void usage() {
  std::fprintf(stderr,
               "usage: tav-load run [--target tav|redis|floor] [--host A] [--port P] [--connections N]\n"
               "                    [--threads T] [--duration S] [--warmup S] [--requests M]\n"
               "                    [--store-percent S] [--record-size BYTES] [--users U]\n"
               "       tav-load fill --sqlite PATH --users U [--record-size BYTES]\n"
               "       tav-load hold [--target tav|redis|floor] [--host A] [--port P] [--connections N]\n"
               "                    [--hold-seconds S]\n"
               "       tav-load race [--host A] [--port P] [--connections N] [--requests M]\n"
               "       tav-load floor-server [--port P] [--port-file PATH] [--floor-threads T]\n"
               "       tav-load flood --help\n"
               "run: N connections, one request in flight on each, S%% stores and the rest fetches\n"
               "of a record of BYTES bytes; figures over --duration seconds after --warmup (or, with\n"
               "--requests, over M requests per connection). T threads share the connections\n"
               "(default min(N, 4)). TAV_ACCESS_CODE must be set for the tav target.\n"
               "With --users, run only fetches, each of a random one of the U users that fill wrote.\n");
}

bool parse(int argc, char** argv, int first, Options& o) {
  for (int i = first; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || i + 1 >= argc) return false;
    const std::string v = argv[++i];
    auto num = [&] { return static_cast<unsigned>(std::strtoul(v.c_str(), nullptr, 10)); };
    if (a == "--target") {
      if (v == "tav") o.target = Target::Tav;
      else if (v == "redis") o.target = Target::Redis;
      else if (v == "floor") o.target = Target::Floor;
      else return false;
    } else if (a == "--host") o.host = v;
    else if (a == "--port") o.port = num();
    else if (a == "--connections") o.connections = num();
    else if (a == "--threads") o.threads = num();
    else if (a == "--requests") o.requests = num();
    else if (a == "--duration") o.duration = std::strtod(v.c_str(), nullptr);
    else if (a == "--warmup") o.warmup = std::strtod(v.c_str(), nullptr);
    else if (a == "--store-percent") o.store_percent = num();
    else if (a == "--record-size") o.record_size = std::strtoull(v.c_str(), nullptr, 10);
    else if (a == "--hold-seconds") o.hold_seconds = std::strtod(v.c_str(), nullptr);
    else if (a == "--port-file") o.port_file = v;
    else if (a == "--floor-threads") o.floor_threads = std::max(1u, num());
    else if (a == "--users") o.users = num();
    else if (a == "--sqlite") o.sqlite_path = v;
    else return false;
  }
  if (o.threads == 0) o.threads = std::min(o.connections, 4u);
  o.threads = std::max(1u, std::min(o.threads, o.connections));
  if (o.users > 0 && (o.store_percent > 0 || o.target != Target::Tav)) return false;  // fetches of tav records only
  return o.connections > 0 && o.port < 65536 && o.store_percent <= 100 && o.duration > 0 && o.warmup >= 0;
}

const char* target_name(Target t) {
  switch (t) {
    case Target::Tav: return "tav";
    case Target::Redis: return "redis";
    case Target::Floor: return "floor";
  }
  return "?";
}

// Ten thousand connections need more descriptors than the usual soft limit.
void raise_descriptor_limit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

// ---------------------------------------------------------------------------
// Sockets

int connect_to(const std::string& host, unsigned port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) return -1;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool send_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::uint32_t be32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return (std::uint32_t{u[0]} << 24) | (std::uint32_t{u[1]} << 16) | (std::uint32_t{u[2]} << 8) | u[3];
}

std::string be32_bytes(std::size_t v) {
  return {static_cast<char>((v >> 24) & 0xFF), static_cast<char>((v >> 16) & 0xFF), static_cast<char>((v >> 8) & 0xFF),
          static_cast<char>(v & 0xFF)};
}

std::string tav_frame(char command, std::string_view payload) {
  std::string out = be32_bytes(payload.size() + 1);
  out.push_back(command);
  out.append(payload);
  return out;
}

std::string resp_command(std::initializer_list<std::string_view> args) {
  std::string out(1, '*');
  out += std::to_string(args.size());
  out += "\r\n";
  for (std::string_view a : args) {
    out.push_back('$');
    out += std::to_string(a.size());
    out += "\r\n";
    out.append(a);
    out += "\r\n";
  }
  return out;
}

// ---------------------------------------------------------------------------
// Replies, parsed from whatever has arrived so far.

enum class Parse { NeedMore, Done, Bad };

struct Reply {
  Parse status = Parse::NeedMore;
  std::string_view body;  // for RESP: the simple string or the bulk string
  bool none = false;      // RESP nil bulk string
};

Reply parse_tav(std::string_view in) {
  Reply r;
  if (in.size() < 4) return r;
  const std::uint32_t m = be32(in.data());
  if (m == 0) return {Parse::Bad, {}, false};
  if (in.size() < 4 + std::size_t{m}) return r;
  if (in.size() > 4 + std::size_t{m}) return {Parse::Bad, {}, false};  // one request in flight: nothing may follow
  return {Parse::Done, in.substr(4), false};
}

Reply parse_resp(std::string_view in) {
  Reply r;
  const std::size_t eol = in.find("\r\n");
  if (eol == std::string_view::npos) return in.size() > 64 ? Reply{Parse::Bad, {}, false} : r;
  const char kind = in[0];
  if (kind == '+') {
    if (in.size() != eol + 2) return {Parse::Bad, {}, false};
    return {Parse::Done, in.substr(1, eol - 1), false};
  }
  if (kind != '$') return {Parse::Bad, {}, false};  // an error reply or something unexpected
  const std::string len_text(in.substr(1, eol - 1));
  const long long len = std::strtoll(len_text.c_str(), nullptr, 10);
  if (len < 0) return {in.size() == eol + 2 ? Parse::Done : Parse::Bad, {}, true};
  const std::size_t total = eol + 2 + static_cast<std::size_t>(len) + 2;
  if (in.size() < total) return r;
  if (in.size() > total) return {Parse::Bad, {}, false};
  return {Parse::Done, in.substr(eol + 2, static_cast<std::size_t>(len)), false};
}

// ---------------------------------------------------------------------------
// The record every connection stores and then fetches.

struct Workload {
  Target target;
  std::string access_code;
  std::string cert_pem;
  std::size_t record_size;
  unsigned store_percent;

  // FOLDER$KEYPEM$CERTPEM of record_size bytes give or take a few: the key
  // is an EncryptedPrivateKeyInfo whose ciphertext is random bytes, sized
  // to fill the rest.
  std::string record(unsigned id, std::mt19937& rng) const {
    const std::string folder = "LoadFolder" + std::to_string(id);
    return folder + "$" + key_pem(folder, rng) + "$" + cert_pem;
  }
  std::string key_pem(const std::string& folder, std::mt19937& rng) const {
    const std::size_t fixed = folder.size() + 2 + cert_pem.size();
    const std::size_t want = record_size > fixed + 64 ? record_size - fixed : 64;
    std::size_t der_size = want * 3 / 4;
    std::string key_pem;
    for (;;) {
      std::string der(der_size, '\0');
      for (char& c : der) c = static_cast<char>(rng());
      key_pem = tav::protocol::encode_pem("ENCRYPTED PRIVATE KEY", tav::tools::encrypted_key_info(der));
      if (key_pem.size() <= want || der_size <= 16) break;
      der_size -= std::max<std::size_t>(1, (key_pem.size() - want) * 3 / 4);
    }
    return key_pem;
  }
};

std::string user_name(unsigned id) { return "load-user-" + std::to_string(id); }

// The users fill writes; zero-padded, so that writing them in order appends
// to the table's key order.
std::string bulk_user(unsigned i) {
  char name[32];
  std::snprintf(name, sizeof name, "bulk-user-%08u", i);
  return name;
}
std::string bulk_folder(unsigned i) { return "BulkFolder" + std::to_string(i); }

// Blocking request and reply, for the set-up before anything is timed.
std::optional<std::string> blocking_request(int fd, Target target, std::string_view request) {
  if (!send_all(fd, request)) return std::nullopt;
  std::string in;
  char buf[65536];
  for (;;) {
    const Reply r = target == Target::Redis ? parse_resp(in) : parse_tav(in);
    if (r.status == Parse::Bad) return std::nullopt;
    if (r.status == Parse::Done) return r.none ? std::string("(nil)") : std::string(r.body);
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    in.append(buf, static_cast<std::size_t>(n));
  }
}

std::string hello_request(const Workload& w) {
  return w.target == Target::Redis ? resp_command({"PING"}) : tav_frame('V', w.access_code);
}
bool hello_ok(const Workload& w, const std::optional<std::string>& reply) {
  return reply && *reply == (w.target == Target::Redis ? "PONG" : "OK");
}

// ---------------------------------------------------------------------------
// run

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
};

class Runner {
 public:
  Runner(const Options& o, const Workload& w) : o_(o), w_(w) {}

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
      if (ok && w_.target != Target::Redis) ok = hello_ok(w_, blocking_request(c.fd, w_.target, hello_request(w_)));
      if (ok && o_.users > 0) {
        // The records are fill's: nothing to store, one of them to find.
        c.bulk = c.id % o_.users;
        const auto fetched = blocking_request(c.fd, w_.target, tav_frame('X', bulk_user(c.bulk)));
        ok = fetched && is_bulk_record(*fetched, c.bulk);
      } else if (ok) {
        const auto stored = blocking_request(c.fd, w_.target, c.store_request);
        ok = stored && *stored == "OK";
        if (ok) {
          const auto fetched = blocking_request(c.fd, w_.target, c.fetch_request);
          ok = fetched && *fetched == c.record;
        }
      }
      if (!ok) {
        result.setup_failures++;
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
      const ssize_t got = ::recv(c.fd, buf.data(), buf.size(), 0);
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
      const ssize_t n = ::send(c.fd, c.out->data() + c.out_pos, c.out->size() - c.out_pos, MSG_NOSIGNAL);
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

  const Options& o_;
  const Workload& w_;
};

double percentile(const std::vector<float>& sorted, double p) {
  if (sorted.empty()) return 0;
  const auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(sorted.size())));
  return sorted[std::min(sorted.size() - 1, rank == 0 ? 0 : rank - 1)];
}

Workload make_workload(const Options& o) {
  Workload w{o.target, "", "", o.record_size, o.store_percent};
  if (const char* code = std::getenv("TAV_ACCESS_CODE")) w.access_code = code;
  const auto generated = tav::tools::make_certificate("tav-load");
  w.cert_pem = tav::protocol::encode_pem("CERTIFICATE", generated.cert_der);
  return w;
}

int run(const Options& o) {
  if (o.target == Target::Tav && !std::getenv("TAV_ACCESS_CODE")) {
    std::fprintf(stderr, "tav-load: set TAV_ACCESS_CODE\n");
    return 2;
  }
  raise_descriptor_limit();
  const Workload w = make_workload(o);
  Runner runner(o, w);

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
  Clock::time_point last = start;
  for (auto& r : results) {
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
  return errors == 0 && setup_failures == 0 && !all.empty() ? 0 : 1;
}

// ---------------------------------------------------------------------------
// hold

int hold(const Options& o) {
  if (o.target == Target::Tav && !std::getenv("TAV_ACCESS_CODE")) {
    std::fprintf(stderr, "tav-load: set TAV_ACCESS_CODE\n");
    return 2;
  }
  raise_descriptor_limit();
  Workload w{o.target, std::getenv("TAV_ACCESS_CODE") ? std::getenv("TAV_ACCESS_CODE") : "", "", 0, 0};
  const std::string hello = hello_request(w);
  std::vector<int> fds;
  fds.reserve(o.connections);
  const auto t0 = Clock::now();
  unsigned failures = 0;
  for (unsigned i = 0; i < o.connections; ++i) {
    const int fd = connect_to(o.host, o.port);
    if (fd < 0 || !hello_ok(w, blocking_request(fd, o.target, hello))) {
      if (fd >= 0) ::close(fd);
      failures++;
      continue;
    }
    fds.push_back(fd);
  }
  const double took = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("ready held=%zu failed=%u open_seconds=%.2f\n", fds.size(), failures, took);
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::duration<double>(o.hold_seconds));
  // Still there? Every connection must answer another hello.
  unsigned alive = 0;
  for (int fd : fds) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 1000) == 1 && hello_ok(w, blocking_request(fd, o.target, hello))) alive++;
    ::close(fd);
  }
  std::printf("target=%s connections=%u held=%zu alive=%u failed=%u\n", target_name(o.target), o.connections,
              fds.size(), alive, failures);
  return failures == 0 && alive == o.connections ? 0 : 1;
}

// ---------------------------------------------------------------------------
// race

int race(const Options& o) {
  if (!std::getenv("TAV_ACCESS_CODE")) {
    std::fprintf(stderr, "tav-load: set TAV_ACCESS_CODE\n");
    return 2;
  }
  raise_descriptor_limit();
  const Workload w = make_workload(o);
  const unsigned each = o.requests > 0 ? o.requests : 10;
  const std::string user = "race-user";
  std::mutex mutex;
  std::map<std::string, unsigned> replies;
  unsigned failed = 0;
  std::atomic<unsigned> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < o.connections; ++i)
    threads.emplace_back([&, i] {
      std::mt19937 rng(i + 1);
      std::vector<std::string> stores;
      for (unsigned j = 0; j < each; ++j) stores.push_back(tav_frame('W', user + "$" + w.record(i * each + j, rng)));
      const int fd = connect_to(o.host, o.port);
      const bool ok = fd >= 0 && hello_ok(w, blocking_request(fd, Target::Tav, hello_request(w)));
      ready++;
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      std::map<std::string, unsigned> mine;
      for (unsigned j = 0; ok && j < each; ++j) {
        const auto reply = blocking_request(fd, Target::Tav, stores[j]);
        ++mine[reply ? *reply : std::string("(connection closed)")];
        if (!reply) break;
      }
      if (fd >= 0) ::close(fd);
      std::lock_guard<std::mutex> lock(mutex);
      if (!ok) failed++;
      for (const auto& [text, n] : mine) replies[text] += n;
    });
  while (ready.load() < o.connections) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const auto t0 = Clock::now();
  go.store(true, std::memory_order_release);
  for (auto& t : threads) t.join();
  const double took = std::chrono::duration<double>(Clock::now() - t0).count();
  unsigned total = 0;
  for (const auto& [text, n] : replies) total += n;
  const unsigned stored = replies.count("OK") ? replies["OK"] : 0;
  std::printf(
      "race connections=%u stores=%u ok=%u refused=%u refusal_rate=%.1f%% setup_failures=%u seconds=%.2f "
      "stores_per_s=%.0f\n",
      o.connections, total, stored, total - stored, total ? 100.0 * (total - stored) / total : 0.0, failed, took,
      took > 0 ? total / took : 0.0);
  for (const auto& [text, n] : replies) std::printf("  %u x %s\n", n, text.c_str());
  return failed == 0 && total == o.connections * each ? 0 : 1;
}

// ---------------------------------------------------------------------------
// fill

// The schema fill writes rows of. The server's storage code makes the
// database, so a server that has moved on makes fill stop here, rather than
// write rows a server would read wrongly.
constexpr int kFillSchemaVersion = 3;

int fill(const Options& o) {
  if (o.sqlite_path.empty() || o.users == 0) {
    usage();
    return 2;
  }
  // The server's own code creates (or upgrades) the database: its schema,
  // page size and journal mode.
  try {
    tav::storage::open_sqlite_store(o.sqlite_path, 1).reset();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tav-load fill: %s\n", e.what());
    return 1;
  }
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(o.sqlite_path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "tav-load fill: %s\n", sqlite3_errmsg(db));
    sqlite3_close(db);
    return 1;
  }
  const auto sql = [&](const char* text) {
    char* message = nullptr;
    if (sqlite3_exec(db, text, nullptr, nullptr, &message) == SQLITE_OK) return true;
    std::fprintf(stderr, "tav-load fill: %s: %s\n", text, message ? message : "?");
    sqlite3_free(message);
    return false;
  };
  int version = -1;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
    version = sqlite3_column_int(st, 0);
  sqlite3_finalize(st);
  if (version != kFillSchemaVersion) {
    std::fprintf(stderr, "tav-load fill: the database has schema version %d, fill writes version %d\n", version,
                 kFillSchemaVersion);
    sqlite3_close(db);
    return 1;
  }
  // Nothing here needs to survive a crash: a failed fill is made again. No
  // journal and no syncs until the end, then back to the server's WAL.
  if (!sql("PRAGMA journal_mode=OFF") || !sql("PRAGMA synchronous=OFF") || !sql("PRAGMA cache_size=-65536")) return 1;
  if (sqlite3_prepare_v2(
          db,
          "INSERT INTO certificate_versions (user_id, folder, key_pem, cert_pem, stored_at, version, peer) "
          "VALUES (?1, ?2, ?3, ?4, ?5, 1, 'fill')",
          -1, &st, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "tav-load fill: %s\n", sqlite3_errmsg(db));
    return 1;
  }
  sqlite3_stmt* point = nullptr;
  if (sqlite3_prepare_v2(db, "INSERT INTO current_versions (user_id, version, record) VALUES (?1, 1, ?2)", -1, &point,
                         nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "tav-load fill: %s\n", sqlite3_errmsg(db));
    return 1;
  }
  Options record_options = o;
  record_options.target = Target::Tav;
  const Workload w = make_workload(record_options);
  // One key size for all, sized for the longest folder: the records differ
  // by the few bytes of their folder names.
  std::mt19937 rng(1);
  const std::string longest = bulk_folder(o.users - 1);
  const std::string sized = w.key_pem(longest, rng);
  const std::string_view label = "ENCRYPTED PRIVATE KEY";
  const auto parsed = tav::protocol::parse_pem(sized);
  const std::size_t der_size = parsed ? parsed->der.size() : 64;
  std::mt19937_64 bytes(7);
  std::string der(der_size, '\0');
  const auto t0 = Clock::now();
  const std::int64_t stored_at = tav::storage::now_micros();
  std::size_t total = 0;
  bool ok = sql("BEGIN");
  for (unsigned i = 0; ok && i < o.users; ++i) {
    for (std::size_t k = 0; k < der.size(); k += 8) {
      const std::uint64_t v = bytes();
      std::memcpy(&der[k], &v, std::min<std::size_t>(8, der.size() - k));
    }
    const std::string user = bulk_user(i);
    const std::string folder = bulk_folder(i);
    const std::string key = tav::protocol::encode_pem(label, der);
    sqlite3_reset(st);
    sqlite3_bind_blob64(st, 1, user.data(), user.size(), SQLITE_STATIC);
    sqlite3_bind_blob64(st, 2, folder.data(), folder.size(), SQLITE_STATIC);
    sqlite3_bind_blob64(st, 3, key.data(), key.size(), SQLITE_STATIC);
    sqlite3_bind_blob64(st, 4, w.cert_pem.data(), w.cert_pem.size(), SQLITE_STATIC);
    sqlite3_bind_int64(st, 5, stored_at);
    if (sqlite3_step(st) != SQLITE_DONE) {
      std::fprintf(stderr, "tav-load fill: insert %s: %s\n", user.c_str(), sqlite3_errmsg(db));
      ok = false;
    }
    // The user's current version is the one just written.
    sqlite3_reset(point);
    sqlite3_bind_blob64(point, 1, user.data(), user.size(), SQLITE_STATIC);
    sqlite3_bind_int64(point, 2, sqlite3_last_insert_rowid(db));
    if (ok && sqlite3_step(point) != SQLITE_DONE) {
      std::fprintf(stderr, "tav-load fill: point %s: %s\n", user.c_str(), sqlite3_errmsg(db));
      ok = false;
    }
    total += folder.size() + key.size() + w.cert_pem.size() + 2;
    if (ok && (i + 1) % 20000 == 0) ok = sql("COMMIT") && sql("BEGIN");
  }
  sqlite3_finalize(st);
  sqlite3_finalize(point);
  ok = ok && sql("COMMIT") && sql("PRAGMA journal_mode=WAL");
  sqlite3_close(db);
  if (!ok) return 1;
  const double took = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("fill users=%u record=%zuB bytes=%zu seconds=%.1f\n", o.users, total / o.users, total, took);
  return 0;
}

// ---------------------------------------------------------------------------
// floor-server: T event loops (epoll), each with its share of the
// connections; sockets stay blocking, since a loop reads only what epoll says
// has arrived and a reply of a few kilobytes fits the loopback's send buffer.

struct FloorConn {
  int fd;
  std::string in;
  std::string reply = be32_bytes(1) + "#";  // header and body of the fetch reply
};

void floor_loop(int ep) {
  const std::string ok = be32_bytes(2) + "OK";
  std::vector<epoll_event> events(256);
  std::vector<char> buf(256 * 1024);
  for (;;) {
    const int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), -1);
    for (int i = 0; i < n; ++i) {
      auto* c = static_cast<FloorConn*>(events[static_cast<std::size_t>(i)].data.ptr);
      const ssize_t got = ::recv(c->fd, buf.data(), buf.size(), 0);
      bool alive = got > 0;
      if (alive) c->in.append(buf.data(), static_cast<std::size_t>(got));
      // Every whole frame that has arrived is answered.
      while (alive && c->in.size() >= 4 && c->in.size() >= 4 + std::size_t{be32(c->in.data())}) {
        const std::size_t len = be32(c->in.data());
        if (len == 0) {
          alive = false;
          break;
        }
        const char command = c->in[4];
        if (command == 'W') {
          const std::size_t dollar = c->in.find('$', 5);
          const std::size_t from = dollar == std::string::npos || dollar >= 4 + len ? 4 + len : dollar + 1;
          c->reply = be32_bytes(4 + len - from) + c->in.substr(from, 4 + len - from);
        }
        alive = send_all(c->fd, command == 'X' ? c->reply : ok);
        c->in.erase(0, 4 + len);
      }
      if (!alive) {
        ::epoll_ctl(ep, EPOLL_CTL_DEL, c->fd, nullptr);
        ::close(c->fd);
        delete c;
      }
    }
  }
}

int floor_server(const Options& o) {
  raise_descriptor_limit();
  std::signal(SIGPIPE, SIG_IGN);
  const int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(o.port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(ls, 4096) != 0) {
    std::perror("tav-load floor-server");
    return 1;
  }
  socklen_t len = sizeof addr;
  ::getsockname(ls, reinterpret_cast<sockaddr*>(&addr), &len);
  if (!o.port_file.empty()) {
    const std::string tmp = o.port_file + ".tmp";
    std::ofstream(tmp) << ntohs(addr.sin_port) << "\n";
    std::rename(tmp.c_str(), o.port_file.c_str());
  }
  std::vector<int> loops;
  for (unsigned i = 0; i < o.floor_threads; ++i) {
    loops.push_back(::epoll_create1(EPOLL_CLOEXEC));
    std::thread(floor_loop, loops.back()).detach();
  }
  std::size_t next = 0;
  for (;;) {
    const int fd = ::accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = new FloorConn{fd, {}};
    ::epoll_ctl(loops[next++ % loops.size()], EPOLL_CTL_ADD, fd, &ev);
  }
}

}  // namespace

int flood_main(int argc, char** argv);

int main(int argc, char** argv) {
  Options o;
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "flood") return flood_main(argc, argv);
  if (mode != "run" && mode != "hold" && mode != "race" && mode != "fill" && mode != "floor-server") {
    usage();
    return 2;
  }
  if (!parse(argc, argv, 2, o)) {
    usage();
    return 2;
  }
  if (mode == "hold") return hold(o);
  if (mode == "race") return race(o);
  if (mode == "fill") return fill(o);
  if (mode == "floor-server") return floor_server(o);
  return run(o);
}
