// The listening side: accepts connections, applies the allow-list and the
// connection limit, runs the event loop on a fixed set of threads, and stops
// gracefully on request or on SIGTERM/SIGINT.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <atomic>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "auth/access_codes.h"
#include "auth/peer_limits.h"
#include "net/server_settings.h"
#include "storage/store.h"

namespace tav::net {

class Connection;

class Server {
 public:
  // Binds and listens at once, so that port() is known before run().
  Server(ServerSettings settings, const auth::AccessCodes& codes, storage::CertificateStore& store);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

  std::uint16_t port() const;

  // Serves until stop() or, with handle_signals, SIGTERM or SIGINT; returns
  // once every connection has finished its request in progress and closed.
  void run(bool handle_signals);

  // Safe from any thread; returns at once.
  void stop();

  std::size_t open_connections() const;

  // Used by Connection.
  const ServerSettings& settings() const { return settings_; }
  const auth::AccessCodes& codes() const { return codes_; }
  storage::CertificateStore& store() { return store_; }
  asio::thread_pool& workers() { return workers_; }
  auth::PeerLimits& limits() { return limits_; }
  void forget(Connection* connection);

 private:
  void accept();
  void on_accept(const asio::error_code& ec, asio::ip::tcp::socket socket);
  void stop_now();

  ServerSettings settings_;
  const auth::AccessCodes& codes_;
  storage::CertificateStore& store_;
  auth::PeerLimits limits_;
  // Before io_, so that connections still held by its handlers at
  // destruction can deregister.
  mutable std::mutex connections_mutex_;
  std::unordered_map<Connection*, std::weak_ptr<Connection>> connections_;
  asio::io_context io_;
  asio::thread_pool workers_;
  asio::ip::tcp::acceptor acceptor_;
  asio::signal_set signals_;
  asio::steady_timer accept_retry_;
  std::atomic<bool> stopping_{false};
};

}  // namespace tav::net
