// SPDX-License-Identifier: Apache-2.0
// The listening side: accepts connections, applies the allow-list and the
// connection limit, hands each connection to one of a fixed set of event
// loops (one thread each), and stops gracefully on request or on
// SIGTERM/SIGINT. SIGHUP reloads the access codes and the trusted CAs.
#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <atomic>
#include <functional>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "auth/access_codes.h"
#include "auth/peer_limits.h"
#include "clock/clock.h"
#include "log/refusal_summary.h"
#include "net/connection_slots.h"
#include "net/fair_budget.h"
#include "net/server_settings.h"
#include "protocol/frame.h"
#include "storage/store.h"

namespace tav::net {

class Connection;
class ProxyHandshake;

class Server {
 public:
  // Binds and listens at once, so that port() is known before run().
  Server(ServerSettings settings, const auth::AccessCodes& codes, storage::CertificateStore& store);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

  std::uint16_t port() const;
  // The TLS listener's port; 0 when there is none.
  std::uint16_t tls_port() const;
  // The TLS configuration new connections get (null without TLS); a
  // reload may replace it. Any thread.
  std::shared_ptr<const TlsContext> tls_context() const;

  // Installs the handlers of SIGTERM, SIGINT and SIGHUP at once: a signal
  // from then on waits for run() (which stops or reloads) instead of taking
  // its default action. Call it before telling anyone the server is ready.
  void catch_signals();

  // Serves until stop() or, with handle_signals, SIGTERM or SIGINT; returns
  // once every connection has finished its request in progress and closed.
  // With handle_signals, SIGHUP calls reload() on a thread of its own, away
  // from the loop that accepts connections; the signals are caught here
  // if catch_signals() has not caught them yet.
  void run(bool handle_signals);

  // Takes the live settings from settings.reread when there is one (the
  // allow-list, the two files' paths), reads the access-code file and the
  // trusted CA file again and lifts every lockout, logging what changed
  // (never a code). Connections already in stay in under a new allow-list. A file that does not load
  // leaves its set as it was, with a log line saying why. Connections
  // already authenticated stay so, whichever code they used. Safe from any
  // thread.
  void reload();

  // Safe from any thread; returns at once.
  void stop();

  std::size_t open_connections() const;

  // Returns once every event loop has run the handlers queued on it when
  // called, and what those and the handler running then posted in turn
  // (false if that took longer than wait): for tests that move a manual
  // clock on, so that what a reply they have read set off is done. (A
  // reply reaches its client before the handler that sent it has queued
  // the flush of its log line.)
  bool settle(std::chrono::milliseconds wait = std::chrono::seconds(30));

  // Used by Connection.
  const ServerSettings& settings() const { return settings_; }
  metrics::Metrics* metrics() const { return settings_.metrics; }
  clock::Clock& clock() const { return *settings_.clock; }
  const auth::CodeBook& codes() const { return codes_; }
  storage::CertificateStore& store() { return store_; }
  asio::thread_pool& workers() { return workers_; }
  // Runs work on loop, from any thread: what arrives for a loop before it
  // gets round to it runs in one handler, so that a thread answering many
  // connections at once (the SQLite committer, for a whole batch of
  // stores) wakes each loop once rather than once per reply. Throws only
  // when out of memory, and then work was not taken.
  void hand_back(asio::io_context& loop, std::function<void()> work);
  // A store given to the engine, from its start until the engine has let go
  // of its callback: the server is not destroyed while one is out.
  void store_started();
  void store_finished();
  // Whether fetches may be answered on the event loop rather than a worker.
  bool fetch_on_loop() const { return fetch_on_loop_; }
  // Whether a store's checks run on the event loop and the store is handed
  // from there to the engine's queue, with no worker in between.
  bool store_on_loop() const { return store_on_loop_; }
  auth::PeerLimits& limits() { return limits_; }
  protocol::FrameBudget& frame_budget() { return frame_budget_; }
  // frame_budget() shared out by client key: what connections charge.
  FairBudget& fair_budget() { return fair_budget_; }
  // The replies waiting for their clients to take them (those that did not
  // go out whole at once), counted on their own, with half of
  // max_buffered_bytes for a limit, as well as in frame_budget().
  protocol::FrameBudget& held_replies() { return held_replies_; }
  void forget(Connection* connection);
  // A connection refused, or closed before it presented a good code, with
  // result for the reason: its own line, or a count in the next summary of
  // refusals of that kind from key (log::RefusalSummary). Any thread.
  void refused(std::string_view peer, const std::string& key, std::string_view result);

  // Used by ProxyHandshake: the header named the client (or, from LOCAL,
  // kept the socket's address); admit() applies the allow-list and the
  // limits to it as to a direct connection.
  // tls: it came to the TLS listener.
  void admit(asio::ip::tcp::socket socket, const asio::ip::tcp::endpoint& remote, bool tls);
  void handshake_over(ProxyHandshake* handshake);

  // Used by Connection: a TLS handshake began or ended (done, failed, or
  // the connection closed), for the metrics' handshake state. Any thread.
  void tls_handshake_began() noexcept { tls_handshakes_.fetch_add(1, std::memory_order_relaxed); }
  void tls_handshake_ended() noexcept { tls_handshakes_.fetch_sub(1, std::memory_order_relaxed); }

 private:
  // Arms the next accept of each listener (accept_on: of the plain one, or
  // with tls of the TLS one), or failing that the retry timer; false if
  // neither could be armed.
  bool accept() noexcept;
  bool accept_on(bool tls) noexcept;
  bool retry_accept_later(bool tls) noexcept;
  void on_accept(bool tls, unsigned generation, const asio::error_code& ec, asio::ip::tcp::socket socket);
  // On io_, after a handler threw out of it: arms what may have been lost.
  void rearm_after_failure() noexcept;
  void start_handshake(asio::ip::tcp::socket socket, const asio::ip::tcp::endpoint& remote, bool tls);
  // false: accept() is re-armed later
  bool take_accepted(bool tls, const asio::error_code& ec, asio::ip::tcp::socket socket);
  // With TLS: reads the certificate and key again (reload), keeping the
  // old ones when they do not load; a line for the reload's summary.
  std::string reload_tls();
  void run_loop(asio::io_context& loop);
  void stop_now();
  void wait_for_signal();
  void arm_trim_timer();
  void arm_refusal_flush();            // on io_
  void sample(metrics::Sampled& out);  // what a scrape reads of this server
  // The key a socket's address counts under, before anything else is known.
  std::string key_of(const asio::ip::address& address) const;

  ServerSettings settings_;
  // settings_.allow until a reload replaces it; admit() reads it from any
  // loop, so it is swapped whole under its lock.
  std::shared_ptr<const AllowList> allow_;
  mutable std::mutex allow_mutex_;
  auth::CodeBook codes_;
  std::mutex reload_mutex_;  // one reload at a time, so that each logs its own change
  storage::CertificateStore& store_;
  auth::PeerLimits limits_;
  protocol::FrameBudget frame_budget_;  // shared by every loop's connections
  FairBudget fair_budget_;
  protocol::FrameBudget held_replies_;
  // Before the io_contexts, so that connections still held by their
  // handlers at destruction can deregister.
  mutable std::mutex connections_mutex_;
  std::unordered_map<Connection*, std::weak_ptr<Connection>> connections_;
  // Who holds the slots, under the same lock. An evicted connection leaves
  // it at once, and connections_ when it has closed.
  ConnectionSlots<Connection*> slots_;
  // Connections whose PROXY header is still on its way.
  std::unordered_map<ProxyHandshake*, std::weak_ptr<ProxyHandshake>> handshakes_;
  // Connections in their TLS handshake (after the PROXY header, if any).
  std::atomic<std::size_t> tls_handshakes_{0};
  // The acceptor, the signals and stop() run here, on the thread that calls run().
  asio::io_context io_;
  // One per event-loop thread. A connection lives on one loop all its life,
  // so its handlers never run concurrently and need no strand; what
  // connections share (connections_, limits_, the store) has its own locks.
  std::vector<std::unique_ptr<asio::io_context>> loops_;
  // Keep an idle loop running until run() lets it finish.
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> loop_guards_;
  // hand_back's, one per loop and in the same order; after loops_, so that
  // what is still held here (work guards among it) goes before its loop.
  struct Inbox {
    std::mutex mutex;
    std::vector<std::function<void()>> work;
    bool posted = false;  // a handler that takes work is on its way to the loop
  };
  std::vector<std::unique_ptr<Inbox>> inboxes_;
  std::size_t next_loop_ = 0;  // only on_accept, on io_, touches it
  asio::thread_pool workers_;
  asio::thread_pool reloader_{1};  // where SIGHUP's reloads run, one after another
  asio::ip::tcp::acceptor acceptor_;
  asio::ip::tcp::acceptor tls_acceptor_;  // open only with settings_.listen_tls
  mutable std::mutex tls_mutex_;
  std::shared_ptr<const TlsContext> tls_;
  asio::signal_set signals_;
  bool signals_caught_ = false;
  bool waits_for_signals_ = false;
  bool signal_wait_pending_ = false;  // only io_ touches it, as the two below
  unsigned accept_generation_ = 0;    // which accept is the current one (see on_accept)
  asio::steady_timer accept_retry_;
  asio::steady_timer tls_accept_retry_;
  // Now and then hands freed memory back to the system after a burst.
  asio::steady_timer trim_timer_;
  // Refusals counted for their summary, written by a timer on io_ at most
  // once a second; the flag says whether it is armed (or being armed).
  log::RefusalSummary refusals_;
  clock::Timer refusal_timer_;
  std::atomic<bool> refusal_flush_armed_{false};
  std::atomic<std::size_t> closed_connections_{0};
  std::size_t trimmed_at_closed_ = 0;  // the counts at the last trim,
  std::mutex stores_mutex_;
  std::condition_variable stores_done_;
  std::size_t stores_out_ = 0;
  std::size_t trimmed_at_given_back_ = 0;  // only trim_timer_ touches them
  std::atomic<bool> stopping_{false};
  const bool fetch_on_loop_;
  const bool store_on_loop_;
  std::size_t sampler_ = 0;  // settings_.metrics' sampler of this server; 0: none
};

}  // namespace tav::net
