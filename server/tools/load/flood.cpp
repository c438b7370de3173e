// SPDX-License-Identifier: Apache-2.0
// tav-load flood: many connections that each send most of one large frame
// (or, with --fetch, several whole fetches of one user, pipelined, never
// reading the replies) and then wait, from many loopback addresses
// (127.10.x.y, a few connections each, so that per-address limits do not
// turn them away), to see what the server holds for them. It reports how many the server closed;
// the memory figures come from the server's /proc entry (see
// bench/run-memory-bench.sh).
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
  int receive_buffer = 0;  // SO_RCVBUF; 0: the system's
};

void flood_usage() {
  std::fprintf(stderr,
               "usage: tav-load flood [--host A] [--port P] [--connections N] [--per-address K]\n"
               "                      [--length L] [--send BYTES] [--command V|X|W] [--hello]\n"
               "                      [--threads T] [--hold-seconds S] [--ready-file PATH]\n"
               "                      [--fetch USER [--pipeline N]] [--receive-buffer BYTES]\n"
               "N connections from 127.10.x.y, K per address, each sending BYTES bytes (default all\n"
               "but the last 1024) of a frame of length L and command C, after a good hello with\n"
               "--hello (TAV_ACCESS_CODE); then it reports how many the server closed, writes\n"
               "PATH, holds the rest open S seconds and closes them. With --fetch, each sends N\n"
               "(default 4) whole fetches of USER at once instead, and never reads the replies;\n"
               "--receive-buffer sets SO_RCVBUF (a small one keeps the replies with the server).\n");
}

bool parse_flood(int argc, char** argv, FloodOptions& o) {
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--hello") {
      o.hello = true;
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
    else return false;
  }
  if (!o.fetch_user.empty()) o.hello = true;  // fetches before a hello are refused, and cost nothing
  if (o.length < 1 || o.length > 0xFFFFFFFFu) return false;
  if (o.send == 0) o.send = 5 + (o.length > 1025 ? o.length - 1 - 1024 : 0);
  o.send = std::min(o.send, 4 + o.length);
  return o.connections > 0 && o.port < 65536;
}

std::string source_address(unsigned index, unsigned per_address) {
  const unsigned a = index / per_address;
  return "127.10." + std::to_string(a / 250) + "." + std::to_string(1 + a % 250);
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

  std::vector<int> fds(o.connections, -1);
  std::atomic<unsigned> refused_hello{0}, failed_connect{0}, cut_short{0};
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < o.threads; ++t) {
    threads.emplace_back([&, t] {
      for (unsigned i = t; i < o.connections; i += o.threads) {
        const int fd = open_from(source_address(i, o.per_address), o);
        if (fd < 0) {
          ++failed_connect;
          continue;
        }
        fds[i] = fd;
        if (o.hello) {
          char reply[6];
          if (!send_bytes(fd, hello.data(), hello.size()) || !read_exact(fd, reply, 6) ||
              std::memcmp(reply + 4, "OK", 2) != 0) {
            ++refused_hello;
            continue;
          }
        }
        if (!send_bytes(fd, bytes.data(), bytes.size())) ++cut_short;
      }
    });
  }
  for (auto& th : threads) th.join();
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
      bytes.size(), o.hello ? "yes" : "no", took, failed_connect.load(), refused_hello.load(), cut_short.load(), closed,
      open);
  std::fflush(stdout);
  if (!o.ready_file.empty()) std::ofstream(o.ready_file) << "ready\n";
  std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<long long>(o.hold_seconds * 1000)));
  for (int fd : fds)
    if (fd >= 0) ::close(fd);
  return 0;
}
