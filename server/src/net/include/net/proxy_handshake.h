// SPDX-License-Identifier: Apache-2.0
// Behind a balancer that speaks the PROXY protocol: reads a new
// connection's PROXY header, within a time limit and before anything else,
// and hands the socket to the server under the client's own address. A
// connection without a valid header is closed with a log line.
#pragma once

#include <array>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "clock/clock.h"
#include "net/proxy_header.h"

namespace tav::net {

class Server;

class ProxyHandshake : public std::enable_shared_from_this<ProxyHandshake> {
 public:
  // peer: the socket's address and port, for the log until the header
  // names the client. The same one-handler-at-a-time rule as a
  // Connection's holds for socket's executor.
  // tls: it came to the TLS listener, whose handshake follows the header.
  ProxyHandshake(asio::ip::tcp::socket socket, Server& server, std::string peer, std::chrono::milliseconds limit,
                 bool tls);
  ~ProxyHandshake();

  void start();
  // Closes it unanswered (the server is stopping). Any thread.
  void cancel();

 private:
  void read_header();
  void skip_extensions();
  void fail(std::string_view result, std::string_view why = {});
  void finish();
  // Runs a handler's work; whatever it throws (memory running out,
  // typically, making the connection in finish()) closes this socket with
  // a log line and nothing else.
  template <typename Work>
  void guarded(Work&& work) noexcept;
  void failed(const char* result) noexcept;

  asio::ip::tcp::socket socket_;
  Server& server_;
  std::string peer_;
  std::chrono::milliseconds limit_;
  bool tls_;
  clock::Timer timer_;  // on the server's clock
  // The fixed part and the largest address block this server takes; the
  // extensions after it are read into scratch_ and dropped.
  std::array<std::uint8_t, kProxyFixedBytes + 36> head_{};
  std::size_t have_ = 0;
  std::array<std::uint8_t, 512> scratch_{};
  std::size_t to_skip_ = 0;
  ProxyHeader header_;
  bool done_ = false;
};

}  // namespace tav::net
