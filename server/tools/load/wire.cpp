// SPDX-License-Identifier: Apache-2.0
// Sockets, frames and replies.
#include "wire.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace tav::load {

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

}  // namespace tav::load
