// SPDX-License-Identifier: Apache-2.0
// Blocking socket plumbing for RawClient.
#include "raw_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tav::tools {

RawClient::RawClient(RawClient&& other) noexcept : fd_(other.fd_), receive_buffer_(other.receive_buffer_) {
  other.fd_ = -1;
}

RawClient::~RawClient() { close(); }

void RawClient::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool RawClient::connect(const std::string& host, std::uint16_t port) { return connect_from("", host, port); }

bool RawClient::connect_from(const std::string& source, const std::string& host, std::uint16_t port) {
  close();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) return false;
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return false;
  const int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Before connect: the window the handshake offers is made from it.
  if (receive_buffer_ > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer_, sizeof receive_buffer_);
  if (!source.empty()) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (::inet_pton(AF_INET, source.c_str(), &local.sin_addr) != 1 ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      close();
      return false;
    }
  }
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close();
    return false;
  }
  return true;
}

std::string RawClient::frame(char command, std::string_view payload) {
  // The length counts the command byte too: a 299-byte payload gives 300, sent big-endian as 00 00
  // 01 2C.
  const auto len = static_cast<std::uint32_t>(payload.size() + 1);
  std::string out{static_cast<char>(len >> 24), static_cast<char>((len >> 16) & 0xFF),
                  static_cast<char>((len >> 8) & 0xFF), static_cast<char>(len & 0xFF), command};
  out.append(payload);
  return out;
}

bool RawClient::send_bytes(std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE and
    // could end the process.
    const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool RawClient::read_exact(char* out, std::size_t n, std::chrono::steady_clock::time_point deadline) {
  std::size_t done = 0;
  while (done < n) {
    // Recomputed on each pass, so a peer that trickles bytes cannot stretch the wait.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    const ssize_t got = ::recv(fd_, out + done, n - done, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

std::optional<std::string> RawClient::read_reply(std::chrono::milliseconds wait) {
  if (fd_ < 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  unsigned char header[4];
  if (!read_exact(reinterpret_cast<char*>(header), 4, deadline)) return std::nullopt;
  const std::uint32_t m =
      (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) | (std::uint32_t{header[2]} << 8) | header[3];
  // The bound is checked before the allocation, so a bogus header cannot demand up to 4 GiB.
  if (m == 0 || m > 64u * 1024 * 1024) return std::nullopt;
  std::string body(m, '\0');
  if (!read_exact(body.data(), m, deadline)) return std::nullopt;
  return body;
}

std::optional<std::string> RawClient::request(char command, std::string_view payload) {
  if (!send_bytes(frame(command, payload))) return std::nullopt;
  return read_reply();
}

bool RawClient::closed_by_peer(std::chrono::milliseconds wait) {
  if (fd_ < 0) return true;
  pollfd p{fd_, POLLIN, 0};
  const int r = ::poll(&p, 1, static_cast<int>(wait.count()));
  if (r <= 0) return false;
  char c;
  // Peeking leaves the byte queued for a later read_reply.
  const ssize_t got = ::recv(fd_, &c, 1, MSG_PEEK);
  return got <= 0;
}

}  // namespace tav::tools
