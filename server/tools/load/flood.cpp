// SPDX-License-Identifier: Apache-2.0
// tav-load flood: many connections that each send most of one large frame
// (or, with --fetch, several whole fetches of one user, pipelined, never
// reading the replies; or, with --silent, nothing at all) and then wait,
// from many loopback addresses (127.10.x.y, a few connections each, so that
// per-address limits do not turn them away), to see what the server holds
// for them. It reports how many the server closed; the memory figures come
// from the server's /proc entry (see bench/run-memory-bench.sh). While it
// holds them it may open each again every few seconds (--rearm-seconds, to
// stay inside the frame time-out) or as soon as the server closes it
// (--reconnect), and a probe from other addresses may try a store or a
// hello every so often (--probe), counting how many got an answer: what
// the flood leaves to everyone else (bench/run-fairness.sh).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

struct FloodOptions {
  std::string host = "127.0.0.1";
  unsigned port = 7001;
  unsigned connections = 4000;
  unsigned per_address = 16;
  std::size_t length = 1024 * 1024;  // the frame's L
  std::size_t send = 0;              // bytes of the frame sent; 0: all but the last KiB
  char command = 'W';
  bool hello = false;  // say a good hello (TAV_ACCESS_CODE) first
  unsigned threads = 8;
  double hold_seconds = 5;
  std::string ready_file;
  std::string fetch_user;  // not empty: send `pipeline` fetches of it instead of a frame's start
  unsigned pipeline = 4;
  int receive_buffer = 0;                // SO_RCVBUF; 0: the system's
  std::string source_prefix = "127.10";  // the flood's addresses: PREFIX.x.y
  bool silent = false;                   // connect and send nothing
  double rearm_seconds = 0;              // open each connection again this often; 0: never
  bool reconnect = false;                // open again at once what the server closed
  std::string probe;                     // "store" or "hello": tried by others meanwhile
  double probe_every = 0.5;
  std::size_t probe_length = 8192;      // a probe store's L
  std::string probe_from = "127.30.0";  // probes from PROBE_FROM.1-250, one address after another
};

void flood_usage() {
  std::fprintf(stderr,
               "usage: tav-load flood [--host A] [--port P] [--connections N] [--per-address K]\n"
               "                      [--length L] [--send BYTES] [--command V|X|W] [--hello]\n"
               "                      [--threads T] [--hold-seconds S] [--ready-file PATH]\n"
               "                      [--fetch USER [--pipeline N]] [--receive-buffer BYTES]\n"
               "                      [--source-prefix A.B] [--silent] [--rearm-seconds S] [--reconnect]\n"
               "                      [--probe store|hello [--probe-every S] [--probe-length L]\n"
               "                       [--probe-from A.B.C]]\n"
               "N connections from 127.10.x.y, K per address, each sending BYTES bytes (default all\n"
               "but the last 1024) of a frame of length L and command C, after a good hello with\n"
               "--hello (TAV_ACCESS_CODE); then it reports how many the server closed, writes\n"
               "PATH, holds the rest open S seconds and closes them. With --fetch, each sends N\n"
               "(default 4) whole fetches of USER at once instead, and never reads the replies;\n"
               "--receive-buffer sets SO_RCVBUF (a small one keeps the replies with the server).\n"
               "--silent sends nothing; --rearm-seconds opens each connection again every S seconds\n"
               "while it holds them, --reconnect as soon as the server closes it. --probe tries a\n"
               "store of length L (after a good hello) or a hello every S seconds (default 0.5)\n"
               "from A.B.C.1-250 (default 127.30.0) while it holds, and reports how many got an\n"
               "answer.\n");
}

bool parse_flood(int argc, char** argv, FloodOptions& o) {
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--hello") {
      o.hello = true;
      continue;
    }
    if (a == "--silent") {
      o.silent = true;
      continue;
    }
    if (a == "--reconnect") {
      o.reconnect = true;
      continue;
    }
    if (a == "--help" || i + 1 >= argc) return false;
    const std::string v = argv[++i];
    const auto num = [&] { return std::strtoull(v.c_str(), nullptr, 10); };
    if (a == "--host") o.host = v;
    else if (a == "--port") o.port = static_cast<unsigned>(num());
    else if (a == "--connections") o.connections = static_cast<unsigned>(num());
    else if (a == "--per-address") o.per_address = std::max(1u, static_cast<unsigned>(num()));
    else if (a == "--length") o.length = num();
    else if (a == "--send") o.send = num();
    else if (a == "--command" && v.size() == 1) o.command = v[0];
    else if (a == "--threads") o.threads = std::max(1u, static_cast<unsigned>(num()));
    else if (a == "--hold-seconds") o.hold_seconds = std::strtod(v.c_str(), nullptr);
    else if (a == "--ready-file") o.ready_file = v;
    else if (a == "--fetch") o.fetch_user = v;
    else if (a == "--pipeline") o.pipeline = std::max(1u, static_cast<unsigned>(num()));
    else if (a == "--receive-buffer") o.receive_buffer = static_cast<int>(num());
    else if (a == "--source-prefix") o.source_prefix = v;
    else if (a == "--rearm-seconds") o.rearm_seconds = std::strtod(v.c_str(), nullptr);
    else if (a == "--probe" && (v == "store" || v == "hello")) o.probe = v;
    else if (a == "--probe-every") o.probe_every = std::strtod(v.c_str(), nullptr);
    else if (a == "--probe-length") o.probe_length = std::max<std::size_t>(2, num());
    else if (a == "--probe-from") o.probe_from = v;
    else return false;
  }
  if (!o.fetch_user.empty()) o.hello = true;  // fetches before a hello are refused, and cost nothing
  if (o.length < 1 || o.length > 0xFFFFFFFFu) return false;
  if (o.send == 0) o.send = 5 + (o.length > 1025 ? o.length - 1 - 1024 : 0);
  o.send = std::min(o.send, 4 + o.length);
  return o.connections > 0 && o.port < 65536;
}

std::string source_address(const std::string& prefix, unsigned index, unsigned per_address) {
  const unsigned a = index / per_address;
  return prefix + "." + std::to_string(a / 250) + "." + std::to_string(1 + a % 250);
}

int open_from(const std::string& source, const FloodOptions& o) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(o.port));
  sockaddr_in local{};
  local.sin_family = AF_INET;
  if (::inet_pton(AF_INET, o.host.c_str(), &addr.sin_addr) != 1 ||
      ::inet_pton(AF_INET, source.c_str(), &local.sin_addr) != 1)
    return -1;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval tv{10, 0};  // a server that stops reading must not hang the flood
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // Before connect: the window the handshake offers is made from it.
  if (o.receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &o.receive_buffer, sizeof o.receive_buffer);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool send_bytes(int fd, const char* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::send(fd, data + done, size - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool read_exact(int fd, char* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::recv(fd, out + done, size - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::string be32(std::size_t v) {
  return {static_cast<char>((v >> 24) & 0xFF), static_cast<char>((v >> 16) & 0xFF), static_cast<char>((v >> 8) & 0xFF),
          static_cast<char>(v & 0xFF)};
}

// True when the server has closed the connection (end of stream or reset).
bool closed_by_server(int fd) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  if (p.revents & (POLLHUP | POLLERR | POLLRDHUP)) return true;
  char c;
  return ::recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK) == 0;
}

}  // namespace

int flood_main(int argc, char** argv) {
  FloodOptions o;
  if (!parse_flood(argc, argv, o)) {
    flood_usage();
    return 2;
  }
  const char* code = std::getenv("TAV_ACCESS_CODE");
  if (o.hello && (!code || std::strlen(code) != 9)) {
    std::fprintf(stderr, "tav-load flood: --hello needs TAV_ACCESS_CODE (9 characters)\n");
    return 2;
  }
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  // One copy of the bytes every connection sends.
  std::string bytes = be32(o.length) + o.command;
  bytes.resize(std::max<std::size_t>(o.send, 5), 'f');
  bytes.resize(o.send);
  if (!o.fetch_user.empty()) {
    const std::string fetch = be32(1 + o.fetch_user.size()) + "X" + o.fetch_user;
    bytes.clear();
    for (unsigned i = 0; i < o.pipeline; ++i) bytes += fetch;
  }
  const std::string hello = code ? be32(10) + "V" + code : std::string();
  if (o.probe == "store" && !code) {
    std::fprintf(stderr, "tav-load flood: --probe store needs TAV_ACCESS_CODE\n");
    return 2;
  }

  std::vector<int> fds(o.connections, -1);
  std::atomic<unsigned> refused_hello{0}, failed_connect{0}, cut_short{0};
  // Opens connection i (again): false if it did not get as far as its bytes.
  const auto open_one = [&](unsigned i) {
    const int fd = open_from(source_address(o.source_prefix, i, o.per_address), o);
    if (fd < 0) {
      ++failed_connect;
      return false;
    }
    fds[i] = fd;
    if (o.hello) {
      char reply[6];
      if (!send_bytes(fd, hello.data(), hello.size()) || !read_exact(fd, reply, 6) ||
          std::memcmp(reply + 4, "OK", 2) != 0) {
        ++refused_hello;
        return false;
      }
    }
    if (!o.silent && !send_bytes(fd, bytes.data(), bytes.size())) {
      ++cut_short;
      return false;
    }
    return true;
  };
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < o.threads; ++t) {
    threads.emplace_back([&, t] {
      for (unsigned i = t; i < o.connections; i += o.threads) open_one(i);
    });
  }
  for (auto& th : threads) th.join();
  threads.clear();
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // Closes happen at once or not at all; a moment lets the last arrive.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  unsigned open = 0, closed = 0;
  for (int fd : fds) {
    if (fd < 0) continue;
    if (closed_by_server(fd)) ++closed;
    else ++open;
  }
  std::printf(
      "flood: connections=%u command=%c length=%zu sent=%zu hello=%s took=%.1fs connect_failed=%u "
      "hello_refused=%u send_cut_short=%u closed_by_server=%u still_open=%u\n",
      o.connections, o.fetch_user.empty() ? o.command : 'X', o.fetch_user.empty() ? o.length : 1 + o.fetch_user.size(),
      o.silent ? 0 : bytes.size(), o.hello ? "yes" : "no", took, failed_connect.load(), refused_hello.load(),
      cut_short.load(), closed, open);
  std::fflush(stdout);
  if (!o.ready_file.empty()) std::ofstream(o.ready_file) << "ready\n";

  // The hold: connections opened again as asked, and the probe.
  const auto hold_until =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<long long>(o.hold_seconds * 1000));
  std::atomic<unsigned long long> reopened{0};
  if (o.rearm_seconds > 0 || o.reconnect) {
    for (unsigned t = 0; t < o.threads; ++t) {
      threads.emplace_back([&, t] {
        const auto every = std::chrono::milliseconds(static_cast<long long>(o.rearm_seconds * 1000));
        auto next_rearm = std::chrono::steady_clock::now() + every;
        while (std::chrono::steady_clock::now() < hold_until) {
          const bool rearm = o.rearm_seconds > 0 && std::chrono::steady_clock::now() >= next_rearm;
          bool any = false;
          for (unsigned i = t; i < o.connections; i += o.threads) {
            if (!rearm && !(o.reconnect && (fds[i] < 0 || closed_by_server(fds[i])))) continue;
            if (fds[i] >= 0) ::close(fds[i]);
            fds[i] = -1;
            // The server may not have seen the old one close yet (its
            // address is at its cap): tried again for a while, as an
            // attacker would, until the hello is answered.
            for (int attempt = 0; !open_one(i) && attempt < 100 && std::chrono::steady_clock::now() < hold_until;
                 ++attempt) {
              if (fds[i] >= 0) ::close(fds[i]);
              fds[i] = -1;
              std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            ++reopened;
            any = true;
          }
          if (rearm) next_rearm += every;
          if (!any) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
      });
    }
  }
  unsigned tries = 0, answered = 0;
  if (!o.probe.empty()) {
    const std::string store = be32(o.probe_length) + "W" + std::string(o.probe_length - 1, 'p');
    const auto every = std::chrono::milliseconds(static_cast<long long>(o.probe_every * 1000));
    auto next = std::chrono::steady_clock::now();
    while (next < hold_until) {
      std::this_thread::sleep_until(next);
      next += every;
      FloodOptions probe = o;
      probe.receive_buffer = 0;
      const int fd = open_from(o.probe_from + "." + std::to_string(1 + tries % 250), probe);
      ++tries;
      if (fd < 0) continue;
      char reply[6];
      char head[4];
      char body[64];
      bool ok = send_bytes(fd, hello.data(), hello.size()) && read_exact(fd, reply, 6) &&
                std::memcmp(reply + 4, "OK", 2) == 0;
      if (ok && o.probe == "store") {
        // Any answer will do (the bytes are no record): the store got through.
        ok = send_bytes(fd, store.data(), store.size()) && read_exact(fd, head, 4);
        const std::size_t n =
            (std::size_t{static_cast<unsigned char>(head[2])} << 8) | static_cast<unsigned char>(head[3]);
        ok = ok && n > 0 && n <= sizeof body && read_exact(fd, body, n);
      }
      answered += ok;
      ::close(fd);
    }
  }
  std::this_thread::sleep_until(hold_until);
  for (auto& th : threads) th.join();
  if (!o.probe.empty()) std::printf("probe: %s tries=%u answered=%u\n", o.probe.c_str(), tries, answered);
  if (o.rearm_seconds > 0 || o.reconnect) std::printf("flood: reopened=%llu\n", reopened.load());
  std::fflush(stdout);
  for (int fd : fds)
    if (fd >= 0) ::close(fd);
  return 0;
}
