// SPDX-License-Identifier: Apache-2.0
// A blocking client that speaks the wire protocol byte for byte, for the
// tests and the load generator. It can also send arbitrary bytes, so tests
// can play a hostile or clumsy client.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tav::tools {

class RawClient {
 public:
  RawClient() = default;
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  RawClient(RawClient&& other) noexcept;
  ~RawClient();

  bool connect(const std::string& host, std::uint16_t port);
  // From a chosen local address, so one test can play several client hosts
  // (any of 127.0.0.0/8 on Linux's loopback).
  bool connect_from(const std::string& source, const std::string& host, std::uint16_t port);
  // SO_RCVBUF for the connections made from now on (0: the system's own,
  // which grows with the traffic). A small one plays a client that reads
  // slowly or not at all: the server's replies stay with the server.
  void set_receive_buffer(int bytes) { receive_buffer_ = bytes; }
  void close();
  bool is_open() const { return fd_ >= 0; }
  // The connected socket, for a test that speaks TLS over it.
  int fd() const { return fd_; }

  // A whole request frame: length 1 + n, command, payload.
  static std::string frame(char command, std::string_view payload);

  bool send_bytes(std::string_view bytes);

  // Reads one reply frame; nothing when the server closed or the wait ran out.
  std::optional<std::string> read_reply(std::chrono::milliseconds wait = std::chrono::seconds(10));

  std::optional<std::string> request(char command, std::string_view payload);

  // True when the server has closed the connection (EOF or reset) within
  // wait; bytes that arrive first count as "not closed".
  bool closed_by_peer(std::chrono::milliseconds wait);

 private:
  bool read_exact(char* out, std::size_t n, std::chrono::steady_clock::time_point deadline);
  int fd_ = -1;
  int receive_buffer_ = 0;
};

}  // namespace tav::tools
