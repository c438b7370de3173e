// SPDX-License-Identifier: Apache-2.0
// Accepting connections and running the event loops.
#include "net/server.h"

#include <algorithm>
#include <asio/post.hpp>
#include <condition_variable>
#include <csignal>
#include <new>
#include <stdexcept>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <thread>
#include <vector>

#include "log/request_log.h"
#include "net/connection.h"
#include "net/proxy_handshake.h"
#include "net/test_hooks.h"

namespace tav::net {

Server::Server(ServerSettings settings, const auth::AccessCodes& codes, storage::CertificateStore& store)
    : settings_(std::move(settings)),
      allow_(std::make_shared<const AllowList>(settings_.allow)),
      codes_(codes),
      store_(store),
      limits_(settings_.peer_limits, *settings_.clock),
      frame_budget_(settings_.max_buffered_bytes),
      fair_budget_(frame_budget_, settings_.max_buffered_bytes),
      held_replies_(settings_.max_buffered_bytes == 0 ? 0 : std::max<std::size_t>(1, settings_.max_buffered_bytes / 2)),
      slots_(settings_.max_connections, settings_.max_connections_per_address),
      io_(1),
      workers_(settings_.workers == 0 ? 1 : settings_.workers),
      acceptor_(io_),
      tls_acceptor_(io_),
      signals_(io_),
      accept_retry_(io_),
      tls_accept_retry_(io_),
      trim_timer_(io_),
      refusal_timer_(io_.get_executor(), *settings_.clock),
      fetch_on_loop_(store.fetch_is_local()),
      store_on_loop_(store.fetch_is_local() && store.start_store_queues()) {
  const std::size_t loops = settings_.io_threads == 0 ? 1 : settings_.io_threads;
  for (std::size_t i = 0; i < loops; ++i) {
    // One thread runs each: asio may then skip some locking of its own.
    loops_.push_back(std::make_unique<asio::io_context>(1));
    loop_guards_.push_back(asio::make_work_guard(*loops_.back()));
    inboxes_.push_back(std::make_unique<Inbox>());
  }
  acceptor_.open(settings_.listen.protocol());
  acceptor_.set_option(asio::ip::tcp::acceptor::reuse_address(true));
  acceptor_.bind(settings_.listen);
  acceptor_.listen(asio::socket_base::max_listen_connections);
  if (settings_.listen_tls) {
    std::string error;
    tls_ = TlsContext::server(settings_.tls, error);
    if (!tls_) throw std::runtime_error("TLS: " + error);
    tls_acceptor_.open(settings_.listen_tls->protocol());
    tls_acceptor_.set_option(asio::ip::tcp::acceptor::reuse_address(true));
    tls_acceptor_.bind(*settings_.listen_tls);
    tls_acceptor_.listen(asio::socket_base::max_listen_connections);
  }
  if (settings_.metrics) {
    settings_.metrics->loaded(std::chrono::system_clock::now());
    sampler_ = settings_.metrics->add_sampler([this](metrics::Sampled& out) { sample(out); });
    store_.observe_group_commits([m = settings_.metrics](std::chrono::microseconds took) { m->group_committed(took); });
  }
}

Server::~Server() {
  if (sampler_) {
    settings_.metrics->remove_sampler(sampler_);
    store_.observe_group_commits({});
  }
  workers_.join();
  {
    std::unique_lock<std::mutex> lock(stores_mutex_);
    stores_done_.wait(lock, [this] { return stores_out_ == 0; });
  }
  reloader_.join();
}

void Server::store_started() {
  std::lock_guard<std::mutex> lock(stores_mutex_);
  ++stores_out_;
}

void Server::store_finished() {
  std::lock_guard<std::mutex> lock(stores_mutex_);
  if (--stores_out_ == 0) stores_done_.notify_all();
}

std::uint16_t Server::port() const { return acceptor_.local_endpoint().port(); }

std::uint16_t Server::tls_port() const { return tls_acceptor_.is_open() ? tls_acceptor_.local_endpoint().port() : 0; }

std::shared_ptr<const TlsContext> Server::tls_context() const {
  std::lock_guard<std::mutex> lock(tls_mutex_);
  return tls_;
}

std::size_t Server::open_connections() const {
  std::lock_guard<std::mutex> lock(connections_mutex_);
  return connections_.size();
}

bool Server::settle(std::chrono::milliseconds wait) {
  struct Pending {
    std::mutex mutex;
    std::condition_variable done;
    std::size_t left;
  };
  const auto deadline = std::chrono::steady_clock::now() + wait;
  // Two rounds: the first waits out the handler each loop is running, the
  // second what that handler and the first round's queue posted.
  for (int round = 0; round < 2; ++round) {
    auto pending = std::make_shared<Pending>();
    pending->left = loops_.size();
    for (auto& loop : loops_)
      asio::post(*loop, [pending] {
        std::lock_guard<std::mutex> lock(pending->mutex);
        if (--pending->left == 0) pending->done.notify_all();
      });
    std::unique_lock<std::mutex> lock(pending->mutex);
    if (!pending->done.wait_until(lock, deadline, [&] { return pending->left == 0; })) return false;
  }
  return true;
}

void Server::hand_back(asio::io_context& loop, std::function<void()> work) {
  std::size_t i = 0;
  while (i < loops_.size() && loops_[i].get() != &loop) ++i;
  if (i == loops_.size()) throw std::logic_error("hand_back to a loop of another server");
  Inbox* inbox = inboxes_[i].get();
  {
    std::lock_guard<std::mutex> lock(inbox->mutex);
    inbox->work.push_back(std::move(work));
    if (inbox->posted) return;
    inbox->posted = true;
  }
  try {
    asio::post(loop, [inbox] {
      std::vector<std::function<void()>> now;
      {
        std::lock_guard<std::mutex> lock(inbox->mutex);
        now.swap(inbox->work);
        inbox->posted = false;
      }
      for (auto& w : now) w();
    });
  } catch (...) {
    // Out of memory: the work stays queued, and the next hand-back to this
    // loop posts again and takes it with its own.
    std::lock_guard<std::mutex> lock(inbox->mutex);
    inbox->posted = false;
  }
}

void Server::forget(Connection* connection) {
  std::lock_guard<std::mutex> lock(connections_mutex_);
  connections_.erase(connection);
  slots_.remove(connection);
  closed_connections_.fetch_add(1, std::memory_order_relaxed);
}

void Server::refused(std::string_view peer, const std::string& key, std::string_view result) {
  if (settings_.metrics) settings_.metrics->closed(result);
  if (refusals_.refused(result, key, clock().now()))
    log::request({peer, '-', {}, result, std::chrono::microseconds(0)}, log::Level::Warning);
  if (!refusal_flush_armed_.exchange(true)) asio::post(io_, [this] { arm_refusal_flush(); });
}

void Server::arm_refusal_flush() {
  for (;;) {
    const auto due = stopping_ ? std::nullopt : refusals_.due();
    if (due) {
      refusal_timer_.expires_at(*due);
      refusal_timer_.async_wait([this](const asio::error_code& ec) {
        if (ec) return;  // stopping: stop_now() writes what is left
        for (const std::string& line : refusals_.flush(clock().now())) log::write_line(line, log::Level::Warning);
        arm_refusal_flush();
      });
      return;
    }
    // Nothing to wait for. A refusal counted since due() was asked either
    // finds the flag down and arms the timer itself, or is seen here.
    refusal_flush_armed_ = false;
    if (stopping_ || !refusals_.due() || refusal_flush_armed_.exchange(true)) return;
  }
}

void Server::sample(metrics::Sampled& out) {
  std::size_t handshakes = 0;
  {
    std::lock_guard<std::mutex> lock(connections_mutex_);
    handshakes = handshakes_.size();
  }
  // A TLS handshake is as far from a hello as a PROXY header still to come:
  // the same state, and not yet unauthenticated (the metrics count those
  // from the handshake's end).
  handshakes += tls_handshakes_.load(std::memory_order_relaxed);
  out.gauge("tav_connections", "", static_cast<double>(handshakes), {{"state", "handshake"}});
  out.gauge("tav_buffered_bytes", "Bytes store frames and unsent replies hold now, against --max-buffered-bytes",
            static_cast<double>(frame_budget_.held()));
  out.gauge("tav_buffered_bytes_limit", "--max-buffered-bytes (0: no limit)",
            static_cast<double>(settings_.max_buffered_bytes));
  out.gauge("tav_lockouts", "Addresses locked out now", static_cast<double>(limits_.lockouts_in_force()));
  out.gauge("tav_access_codes", "Access codes in force", static_cast<double>(codes_.current()->size()));
  const storage::EngineStatus s = store_.status();
  out.gauge("tav_db_sessions", "Engine connections the requests share", static_cast<double>(s.sessions));
  out.gauge("tav_db_sessions_in_use", "Engine connections borrowed now", static_cast<double>(s.sessions_in_use));
  out.gauge("tav_db_sessions_waiting", "Callers waiting for an engine connection",
            static_cast<double>(s.sessions_waiting));
  out.gauge("tav_db_up", "1 while the database is reachable, 0 while it is declared lost", s.reachable ? 1 : 0);
  out.counter("tav_db_failovers_total", "Times the database was lost (a restart or a failover), once for the pool",
              static_cast<double>(s.losses));
  if (s.wal_bytes) {
    out.gauge("tav_sqlite_wal_bytes", "Size of the SQLite write-ahead log now", static_cast<double>(*s.wal_bytes));
    out.counter("tav_sqlite_checkpoints_total", "Checkpoints that copied the write-ahead log into the database",
                static_cast<double>(s.checkpoints));
  }
}

std::string Server::key_of(const asio::ip::address& address) const {
  return auth::address_key(address.to_string(), settings_.peer_limits.grouping);
}

void Server::arm_trim_timer() {
  // glibc keeps what a thread frees in that thread's arena for reuse: after
  // thousands of connections and their frames are gone, hundreds of
  // megabytes would stay resident (frames of 128 KiB and more are mapped
  // on their own and go back by themselves). A trim walks the arenas, so
  // it runs only after much has been freed, not on every close.
  constexpr std::size_t kClosedBeforeTrim = 256;
  constexpr std::size_t kFreedBeforeTrim = 64 * 1024 * 1024;
  trim_timer_.expires_after(std::chrono::seconds(2));
  trim_timer_.async_wait([this](const asio::error_code& ec) {
    if (ec || stopping_) return;
    const std::size_t closed = closed_connections_.load(std::memory_order_relaxed);
    const std::size_t freed = frame_budget_.given_back();
    if (closed - trimmed_at_closed_ >= kClosedBeforeTrim || freed - trimmed_at_given_back_ >= kFreedBeforeTrim) {
      trimmed_at_closed_ = closed;
      trimmed_at_given_back_ = freed;
#if defined(__GLIBC__)
      malloc_trim(0);
#endif
    }
    arm_trim_timer();
  });
}

void Server::catch_signals() {
  if (signals_caught_) return;
  signals_.add(SIGTERM);
  signals_.add(SIGINT);
  signals_.add(SIGHUP);
  signals_caught_ = true;
}

void Server::run(bool handle_signals) {
  waits_for_signals_ = handle_signals;
  if (handle_signals) {
    catch_signals();
    wait_for_signal();
  }
  accept();
  arm_trim_timer();
  std::vector<std::thread> threads;
  for (auto& loop : loops_) threads.emplace_back([this, l = loop.get()] { run_loop(*l); });
  // Returns once stop_now() has closed the acceptor and told every
  // connection to finish; the loops then return as their last connection
  // closes (a request still with a worker holds its loop's work meanwhile).
  run_loop(io_);
  for (auto& guard : loop_guards_) guard.reset();
  for (auto& t : threads) t.join();
  workers_.join();
  reloader_.join();
}

namespace {

void log_failure(const char* what, const char* prefix) noexcept {
  try {
    log::write_line(std::string(prefix) + what);
  } catch (...) {
  }
}

const char* failure_text(const std::exception& e) {
  return dynamic_cast<const std::bad_alloc*>(&e) ? "out of memory" : e.what();
}

}  // namespace

void Server::wait_for_signal() {
  signals_.async_wait([this](const asio::error_code& ec, int signo) {
    signal_wait_pending_ = false;
    if (ec) return;
    if (signo == SIGHUP) {
      // Off this loop, which accepts every connection: reading the files
      // must never hold up a hello, and a reload that waits holds up only
      // the reloads after it, never a worker.
      asio::post(reloader_, [this] { reload(); });
      return wait_for_signal();
    }
    log::write_line(std::string("stopping on signal ") + (signo == SIGTERM ? "SIGTERM" : "SIGINT"));
    stop_now();
  });
  signal_wait_pending_ = true;
}

void Server::run_loop(asio::io_context& loop) {
  // Connections catch what their handlers throw; this is the last line, so
  // that nothing a handler throws (memory running out, typically) ends the
  // process. run() may be called again after a handler has thrown. On io_,
  // what was lost with the handler (the accept, above all) is armed again.
  // The lines of a turn of the loop go out together when its handlers have
  // run, before it waits again: a flush posted behind them.
  log::hold_lines(
      [](void* context) { asio::post(*static_cast<asio::io_context*>(context), [] { log::flush_held_lines(); }); },
      &loop);
  for (;;) {
    try {
      loop.run();
      break;
    } catch (const std::exception& e) {
      log_failure(e.what(), "event loop: a handler failed: ");
    } catch (...) {
      log_failure("unknown exception", "event loop: a handler failed: ");
    }
    if (&loop == &io_) rearm_after_failure();
  }
  log::hold_lines(nullptr, nullptr);
}

void Server::rearm_after_failure() noexcept {
  // The handler that failed may have been the accept's, or asio's own
  // completion of it (registering the new socket with the reactor
  // allocates) before any handler ran: either way no accept is pending,
  // and without one the listen backlog fills and nobody is served again.
  // Whether one is pending cannot be told, so whatever is pending is
  // cancelled and a fresh one armed; a connection the old one had already
  // taken is still served (on_accept). With memory still short, the arming
  // is tried again until it holds.
  while (!stopping_) {
    try {
      ++accept_generation_;
      asio::error_code ignored;
      acceptor_.cancel(ignored);
      if (tls_acceptor_.is_open()) tls_acceptor_.cancel(ignored);
      accept_retry_.cancel();
      tls_accept_retry_.cancel();
      if (!accept()) throw std::bad_alloc();
      if (waits_for_signals_ && !signal_wait_pending_) wait_for_signal();
      arm_trim_timer();
      log::write_line("accept: armed again after a failed handler");
      return;
    } catch (...) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
}

void Server::stop() {
  asio::post(io_, [this] { stop_now(); });
}

void Server::stop_now() {
  if (stopping_.exchange(true)) return;
  asio::error_code ignored;
  acceptor_.close(ignored);
  tls_acceptor_.close(ignored);
  signals_.cancel(ignored);
  accept_retry_.cancel();
  tls_accept_retry_.cancel();
  trim_timer_.cancel();
  refusal_timer_.cancel();
  for (const std::string& line : refusals_.flush(clock().now(), true)) log::write_line(line, log::Level::Warning);
  std::vector<std::shared_ptr<Connection>> open;
  std::vector<std::shared_ptr<ProxyHandshake>> waiting;
  {
    std::lock_guard<std::mutex> lock(connections_mutex_);
    for (auto& [ptr, weak] : connections_)
      if (auto c = weak.lock()) open.push_back(std::move(c));
    for (auto& [ptr, weak] : handshakes_)
      if (auto h = weak.lock()) waiting.push_back(std::move(h));
  }
  for (auto& c : open) c->shutdown();
  for (auto& h : waiting) h->cancel();
}

bool Server::accept() noexcept {
  const bool plain = accept_on(false);
  return (!tls_acceptor_.is_open() || accept_on(true)) && plain;
}

bool Server::accept_on(bool tls) noexcept {
  try {
    // Round robin: connections are alike enough that counting beats measuring.
    asio::io_context& loop = *loops_[next_loop_++ % loops_.size()];
    test_hooks::detail::reached(test_hooks::Fault::AcceptArming);
    const unsigned generation = accept_generation_;
    (tls ? tls_acceptor_ : acceptor_)
        .async_accept(loop, [this, tls, generation](const asio::error_code& ec, asio::ip::tcp::socket socket) {
          on_accept(tls, generation, ec, std::move(socket));
        });
    return true;
  } catch (const std::exception& e) {
    log_failure(failure_text(e), "accept: ");
  } catch (...) {
    log_failure("unknown exception", "accept: ");
  }
  // Memory ran out for the accept's own state, typically: it is tried
  // again in a while.
  return retry_accept_later(tls);
}

bool Server::retry_accept_later(bool tls) noexcept {
  try {
    asio::steady_timer& retry = tls ? tls_accept_retry_ : accept_retry_;
    retry.expires_after(std::chrono::milliseconds(100));
    retry.async_wait([this, tls](const asio::error_code& e) {
      if (!e && !stopping_ && !accept_on(tls)) rearm_after_failure();
    });
    return true;
  } catch (...) {
    return false;  // the caller gets the accept armed another way
  }
}

namespace {

// IPv4 clients of an IPv6 socket are counted under their IPv4 address, so
// that they share the limits of the same host reaching it directly.
asio::ip::address unmapped(asio::ip::address address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  return address;
}

}  // namespace

void Server::on_accept(bool tls, unsigned generation, const asio::error_code& ec, asio::ip::tcp::socket socket) {
  if (stopping_ || ec == asio::error::operation_aborted) return;
  test_hooks::detail::reached(test_hooks::Fault::AcceptCompletion);
  // An accept replaced after a failed handler (rearm_after_failure) arms
  // no other; a connection it took is served all the same.
  const bool current = generation == accept_generation_;
  if (!current && ec) return;
  bool again = true;
  try {
    again = take_accepted(tls, ec, std::move(socket));
  } catch (const std::exception& e) {
    // Memory ran out for the connection (or its log line): it is closed
    // (the socket went out of scope), and accepting goes on.
    log_failure(failure_text(e), "accept: connection dropped: ");
  } catch (...) {
    log_failure("unknown exception", "accept: connection dropped: ");
  }
  if (again && current && !accept_on(tls)) rearm_after_failure();
}

bool Server::take_accepted(bool tls, const asio::error_code& ec, asio::ip::tcp::socket socket) {
  if (ec) {
    // Out of descriptors, typically: wait for some to free rather than spin.
    log::write_line("accept failed: " + ec.message(), log::Level::Error);
    if (!retry_accept_later(tls)) rearm_after_failure();
    return false;
  }
  asio::error_code peer_ec;
  const auto remote = socket.remote_endpoint(peer_ec);
  if (peer_ec) {
    refused("?", "?", "not-allowed");
    socket.close(peer_ec);
  } else if (settings_.proxy_protocol && !settings_.proxy_from.allows(unmapped(remote.address()))) {
    // Only a balancer may say where a connection comes from.
    refused(remote.address().to_string() + ":" + std::to_string(remote.port()), key_of(unmapped(remote.address())),
            "not-a-balancer");
    socket.close(peer_ec);
  } else if (settings_.proxy_protocol) {
    start_handshake(std::move(socket), remote, tls);
  } else {
    admit(std::move(socket), remote, tls);
  }
  return true;
}

void Server::start_handshake(asio::ip::tcp::socket socket, const asio::ip::tcp::endpoint& remote, bool tls) {
  const std::string peer = remote.address().to_string() + ":" + std::to_string(remote.port());
  std::shared_ptr<ProxyHandshake> handshake;
  {
    std::lock_guard<std::mutex> lock(connections_mutex_);
    // Only the balancer should reach this listener, but headers that never
    // come must not pile up: as many may wait as connections may be open.
    if (!stopping_ && handshakes_.size() < settings_.max_connections) {
      // The balancer sends the header with the connection, so the time a
      // frame gets is plenty.
      handshake = std::make_shared<ProxyHandshake>(std::move(socket), *this, peer, settings_.frame_timeout, tls);
      handshakes_.emplace(handshake.get(), handshake);
    }
  }
  if (!handshake) {
    refused(peer, key_of(unmapped(remote.address())), "connection-limit");
    asio::error_code ignored;
    socket.close(ignored);
    return;
  }
  handshake->start();
}

void Server::handshake_over(ProxyHandshake* handshake) {
  std::lock_guard<std::mutex> lock(connections_mutex_);
  handshakes_.erase(handshake);
}

void Server::admit(asio::ip::tcp::socket socket, const asio::ip::tcp::endpoint& remote, bool tls) {
  asio::error_code peer_ec;
  const asio::ip::address address = unmapped(remote.address());
  const std::string host = address.to_string();
  const std::string key = auth::address_key(host, settings_.peer_limits.grouping);
  std::string peer = host + ":" + std::to_string(remote.port());
  std::shared_ptr<const AllowList> allow;
  {
    std::lock_guard<std::mutex> lock(allow_mutex_);
    allow = allow_;
  }
  if (!allow->allows(address)) {
    refused(peer, key, "not-allowed");
    socket.close(peer_ec);
    return;
  }
  std::shared_ptr<Connection> connection;
  std::shared_ptr<Connection> evicted;
  const char* why = "connection-limit";
  {
    std::lock_guard<std::mutex> lock(connections_mutex_);
    // A header that completes while the server stops (stop_now() sets the
    // flag before it takes the lock to close what is open).
    const auto plan = stopping_ ? decltype(slots_.plan(key)){} : slots_.plan(key);
    if (plan.verdict == ConnectionSlots<Connection*>::Verdict::PerAddressLimit) why = "limit:connections";
    if (plan.verdict == ConnectionSlots<Connection*>::Verdict::Admit ||
        plan.verdict == ConnectionSlots<Connection*>::Verdict::AdmitEvicting) {
      switch (limits_.admit(host)) {
        case auth::PeerLimits::Admission::Admitted: {
          asio::error_code ignored;
          socket.set_option(asio::ip::tcp::no_delay(true), ignored);
          // Idle connections are allowed for ever; keep-alive lets the kernel
          // find the ones whose host has vanished, so they do not pile up.
          socket.set_option(asio::socket_base::keep_alive(true), ignored);
          try {
            connection =
                std::make_shared<Connection>(std::move(socket), *this, peer, host, key, tls ? tls_context() : nullptr);
          } catch (...) {
            limits_.released(host);  // admit() counted it
            throw;
          }
          connections_.emplace(connection.get(), connection);
          if (plan.evict) {
            const auto it = connections_.find(*plan.evict);
            if (it != connections_.end()) evicted = it->second.lock();
            slots_.remove(*plan.evict);
          }
          slots_.add(connection.get(), key, &connection->activity());
          break;
        }
        case auth::PeerLimits::Admission::LockedOut: why = "peer-locked-out"; break;
        case auth::PeerLimits::Admission::TooManyUnauthenticated: why = "limit:unauthenticated"; break;
      }
    }
  }
  if (!connection) {
    refused(peer, key, why);
    socket.close(peer_ec);
  } else {
    if (evicted) evicted->evict();
    connection->start();
  }
}

}  // namespace tav::net
