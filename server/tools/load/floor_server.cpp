// SPDX-License-Identifier: Apache-2.0
// tav-load floor-server: T event loops (epoll), each with its share of the
// connections; sockets stay blocking, since a loop reads only what epoll says
// has arrived and a reply of a few kilobytes fits the loopback's send buffer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "modes.h"
#include "wire.h"

namespace tav::load {
namespace {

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

}  // namespace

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

}  // namespace tav::load
