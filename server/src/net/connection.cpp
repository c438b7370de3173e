// SPDX-License-Identifier: Apache-2.0
// The life of one client connection.
#include "net/connection.h"

#include <asio/bind_allocator.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/write.hpp>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <new>
#include <stdexcept>

#include "log/request_log.h"
#include "net/server.h"
#include "net/test_hooks.h"

namespace tav::net {
namespace {

// A log line that must not be lost when memory runs out: if formatting it
// fails, a shorter one made on the stack stands in.
void log_request(const log::RequestLine& line) noexcept {
  try {
    log::request(line);
  } catch (...) {
    char text[256];
    const int n = std::snprintf(text, sizeof text, "peer=%.*s cmd=%c result=%.*s (short line: out of memory)\n",
                                static_cast<int>(line.peer.size()), line.peer.data(), line.command,
                                static_cast<int>(line.result.size()), line.result.data());
    if (n > 0) std::fwrite(text, 1, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof text - 1), stderr);
  }
}

// Frees a handled request's payload now, whatever its size, and gives its
// bytes back to the frame budget. (Assigning an empty string would keep the
// buffer: a string keeps its capacity.)
void release(protocol::Request& request, protocol::BudgetShare& share) noexcept {
  std::string().swap(request.payload);
  share.reset();
}

const char* length_refusal(protocol::Command command) {
  switch (command) {
    case protocol::Command::Hello: return "bad-length:hello";
    case protocol::Command::Fetch: return "bad-length:fetch";
    case protocol::Command::Store: return "bad-length:unauthenticated-store";
  }
  return "bad-length";
}

}  // namespace

template <typename Work>
void Connection::guarded(Work&& work) noexcept {
  try {
    work();
  } catch (const std::bad_alloc&) {
    failed(nullptr);
  } catch (const std::exception& e) {
    failed(e.what());
  } catch (...) {
    failed("unknown exception");
  }
}

void Connection::failed(const char* what) noexcept {
  const bool memory = what == nullptr;
  if (!memory) {
    try {
      log::write_line("connection " + peer_ + ": " + log::escape_bytes(what, log::kMaxLoggedErrorBytes));
    } catch (...) {
    }
  }
  if (!closed_) {
    log_request({peer_, '-', {}, memory ? "out-of-memory" : "internal-error", std::chrono::microseconds(0)});
    if (auto* m = server_.metrics()) m->closed(memory ? "out-of-memory" : "internal-error");
  }
  close();
}

Connection::Connection(asio::ip::tcp::socket socket, Server& server, std::string peer, std::string host,
                       std::string key, std::shared_ptr<const TlsContext> tls)
    : socket_(std::move(socket)),
      tls_(tls ? std::make_unique<TlsChannel>(std::move(tls), socket_.native_handle(), true) : nullptr),
      server_(server),
      peer_(std::move(peer)),
      host_(std::move(host)),
      key_(std::move(key)),
      account_(server.fair_budget(), key_, nullptr),
      reader_(server.settings().max_request_bytes, &account_),
      session_(
          server.codes(), server.store(),
          protocol::SessionContext{&server.settings().policy, &server.limits(), host_, server.settings().keep_versions,
                                   server.settings().audit, !tls_ && server.settings().require_tls}),
      clock_(server.clock()),
      frame_timer_(socket_.get_executor(), clock_),
      idle_timer_(socket_.get_executor(), clock_),
      hello_timer_(socket_.get_executor(), clock_) {
  // A TLS connection is in its handshake until that is done (the server's
  // count, handshake_step), and unauthenticated only from then on.
  if (tls_) {
    handshaking_ = true;
    server_.tls_handshake_began();
    return;
  }
  if (auto* m = server_.metrics()) m->connection_opened();
  metered_ = true;
}

Connection::~Connection() {
  end_handshake();
  if (auto* m = server_.metrics(); m && metered_) m->connection_gone(metered_authenticated_);
  if (counted_unauthenticated_) server_.limits().released(host_);
  server_.forget(this);
}

void Connection::start() {
  account_.on_evicted([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->give_way();
  });
  asio::post(socket_.get_executor(), [self = shared_from_this()] {
    self->guarded([&] {
      // Replies are tried at once (reply()): a would-be block must come back
      // as such, not wait.
      self->socket_.non_blocking(true);
      self->became_idle(self->clock_.now());
      self->arm_hello_timer();
      if (!self->tls_) return self->read_more();
      // The handshake is a frame's worth of work: it gets a frame's time,
      // and its state is charged to the buffered-bytes budget like one, so
      // that a crowd that stops mid-handshake holds neither for long.
      constexpr std::size_t kHandshakeBytes = 32 * 1024;
      if (!self->account_.take(kHandshakeBytes)) return self->drop("limit:buffered-bytes");
      self->handshake_share_ = protocol::BudgetShare(self->account_, kHandshakeBytes);
      self->arm_frame_timer();
      self->handshake_step();
    });
  });
}

void Connection::wait_socket(TlsChannel::Status waiting, void (Connection::*then)()) {
  socket_.async_wait(
      waiting == TlsChannel::Status::WantWrite ? asio::socket_base::wait_write : asio::socket_base::wait_read,
      [self = shared_from_this(), then](const asio::error_code& ec) {
        if (self->closed_) return;
        self->guarded([&] {
          if (ec) return self->close();
          ((*self).*then)();
        });
      });
}

void Connection::handshake_step() {
  if (closed_) return;
  switch (const auto status = tls_->handshake()) {
    case TlsChannel::Status::Done: break;
    case TlsChannel::Status::WantRead:
    case TlsChannel::Status::WantWrite: return wait_socket(status, &Connection::handshake_step);
    case TlsChannel::Status::Closed:
    case TlsChannel::Status::Failed: return drop(std::string("tls-handshake-failed:") + tls_->failure_kind());
  }
  cancel_frame_timer();
  end_handshake();
  if (auto* m = server_.metrics()) m->connection_opened();
  metered_ = true;
  handshake_share_.reset();
  client_subject_ = tls_->peer_subject();
  if (!client_subject_.empty()) session_.set_client_certificate(client_subject_);
  read_more();
}

void Connection::end_handshake() noexcept {
  if (!handshaking_) return;
  handshaking_ = false;
  server_.tls_handshake_ended();
}

void Connection::tls_read() {
  if (tls_reading_) {
    // Called back from consume() below: the loop there goes on instead,
    // so that a burst of records already here does not recurse.
    tls_read_again_ = true;
    return;
  }
  struct Reading {
    Connection& c;
    ~Reading() { c.tls_reading_ = false; }
  } reading{*this};
  tls_reading_ = true;
  do {
    tls_read_again_ = false;
    if (closed_) return;
    std::size_t got = 0;
    switch (const auto status = tls_->read(buffer_.data(), buffer_.size(), got)) {
      case TlsChannel::Status::Done:
        buffer_pos_ = 0;
        buffer_len_ = got;
        consume();
        break;
      case TlsChannel::Status::WantRead:
      case TlsChannel::Status::WantWrite: wait_socket(status, &Connection::tls_read); return;
      case TlsChannel::Status::Closed:
      case TlsChannel::Status::Failed:
        if (reader_.in_frame()) drop("closed-mid-frame");
        else close();
        return;
    }
  } while (tls_read_again_);
}

TlsChannel::Status Connection::tls_push() {
  while (tls_sent_ < outcome_.reply.size()) {
    std::size_t put = 0;
    const auto status = tls_->write(outcome_.reply.data() + tls_sent_, outcome_.reply.size() - tls_sent_, put);
    if (status != TlsChannel::Status::Done) return status;
    tls_sent_ += put;
  }
  return TlsChannel::Status::Done;
}

void Connection::tls_send_rest(TlsChannel::Status waiting) {
  socket_.async_wait(
      waiting == TlsChannel::Status::WantRead ? asio::socket_base::wait_read : asio::socket_base::wait_write,
      [self = shared_from_this()](const asio::error_code& ec) {
        self->guarded([&] {
          auto status = TlsChannel::Status::Failed;
          if (!ec && !self->closed_) {
            status = self->tls_push();
            if (status == TlsChannel::Status::WantRead || status == TlsChannel::Status::WantWrite)
              return self->tls_send_rest(status);
          }
          self->cancel_frame_timer();
          const char* failure = nullptr;
          if (self->send_timed_out_) failure = "+send-timeout";
          else if (self->budget_evicted_) failure = "+evicted:buffered-bytes";
          else if (status != TlsChannel::Status::Done) failure = "+write-failed";
          if (self->replied(failure)) self->consume();
        });
      });
}

void Connection::arm_hello_timer() {
  const auto limit = server_.settings().hello_timeout;
  if (limit.count() <= 0) return;
  hello_timer_.expires_after(limit);
  hello_timer_.async_wait([self = shared_from_this()](const asio::error_code& ec) {
    if (ec || self->closed_) return;
    self->guarded([&] {
      // A request in progress (with a worker, or its reply on the way out) is
      // answered first, and the hello it may be gets a fresh while.
      if (self->busy_) return self->arm_hello_timer();
      if (!self->session_.authenticated()) self->drop("hello-timeout");
    });
  });
}

void Connection::track_authentication() {
  const bool authenticated = session_.authenticated();
  reader_.set_authenticated(authenticated);
  activity_.set_authenticated(authenticated);
  if (authenticated != metered_authenticated_) {
    metered_authenticated_ = authenticated;
    if (auto* m = server_.metrics()) m->connection_authenticated(authenticated);
  }
  if (authenticated && counted_unauthenticated_) {
    server_.limits().authenticated(host_);
    counted_unauthenticated_ = false;
    hello_timer_.cancel();
  } else if (!authenticated && !counted_unauthenticated_ && !closed_) {
    server_.limits().unauthenticated(host_);
    counted_unauthenticated_ = true;
    // Only as trusted as its last code: the time to present a good one
    // starts again, or a good hello once would be a pass for ever.
    arm_hello_timer();
  }
}

void Connection::shutdown() {
  asio::post(socket_.get_executor(), [self = shared_from_this()] {
    self->stopping_ = true;
    // A frame that has only begun is not a request in progress: nothing of
    // it has been acted on, so it is dropped with the connection.
    if (!self->busy_) self->close();
  });
}

void Connection::evict() {
  asio::post(socket_.get_executor(), [self = shared_from_this()] {
    if (self->closed_) return;
    self->stopping_ = true;
    self->guarded([&] {
      // A crowd that never says hello evicts its own: counted, not a line each.
      if (self->session_.authenticated()) {
        log::request({self->peer_, '-', {}, "evicted", std::chrono::microseconds(0)});
        if (auto* m = self->server_.metrics()) m->closed("evicted");
      } else {
        self->server_.refused(self->peer_, self->key_, "evicted");
      }
    });
    if (!self->busy_) self->close();
  });
}

void Connection::give_way() {
  asio::post(socket_.get_executor(), [self = shared_from_this()] {
    if (self->closed_) return;
    self->guarded([&] {
      self->budget_evicted_ = true;
      if (self->unsent_) return self->close();  // the write handler logs the request
      if (self->busy_) {
        // Its request got to a worker meanwhile: answered, then closed.
        self->stopping_ = true;
        return;
      }
      self->drop("evicted:buffered-bytes");
    });
  });
}

void Connection::set_evictable(bool evictable) {
  if (evictable_ == evictable) return;
  evictable_ = evictable;
  account_.set_evictable(evictable);
}

void Connection::read_more() {
  if (closed_) return;
  test_hooks::detail::reached(test_hooks::Fault::ConnectionRead);
  if (tls_) return tls_read();
  socket_.async_read_some(asio::buffer(buffer_),
                          [self = shared_from_this()](const asio::error_code& ec, std::size_t n) {
                            if (self->closed_) return;
                            self->guarded([&] {
                              if (ec) {
                                // The client went away. A frame it left half-sent is worth a line.
                                if (self->reader_.in_frame()) self->drop("closed-mid-frame");
                                else self->close();
                                return;
                              }
                              if (auto* m = self->server_.metrics()) m->bytes_in(n);
                              self->buffer_pos_ = 0;
                              self->buffer_len_ = n;
                              self->consume();
                            });
                          });
}

void Connection::consume() {
  using Status = protocol::FrameReader::Status;
  bool answered = false;
  while (buffer_pos_ < buffer_len_) {
    const bool was_in_frame = reader_.in_frame();
    buffer_pos_ += reader_.feed(buffer_.data() + buffer_pos_, buffer_len_ - buffer_pos_);
    const Status status = reader_.status();
    switch (status) {
      case Status::NeedMore:
      case Status::Ready: break;
      case Status::BadLength: return drop("bad-length");
      case Status::UnknownCommand: return drop("unknown-command");
      case Status::BadCommandLength: return drop(length_refusal(reader_.command()));
      case Status::OverBudget: return drop("limit:buffered-bytes");
      case Status::OutOfMemory: return drop("out-of-memory");
    }
    if (!was_in_frame) frame_started();
    if (status == Status::Ready) {
      frame_timer_due_ = false;
      cancel_frame_timer();
      protocol::BudgetShare share;
      protocol::Request request = reader_.take(&share);
      if (!dispatch(std::move(request), std::move(share))) return;
      answered = true;
    }
  }
  if (frame_timer_due_) arm_frame_timer();
  if (stopping_) return close();
  if (!answered) return read_more();
  // The client has only just been sent its reply: the read would find
  // nothing yet, and a failed receive is a system call. It is made after
  // the handlers already waiting on this loop, by when the next request
  // has often arrived.
  asio::post(socket_.get_executor(), [self = shared_from_this()] { self->guarded([&] { self->read_more(); }); });
}

void Connection::frame_started() {
  // The idle timer stays as it is: it looks at the connection when it runs
  // out (idle_timer_fired), rather than being cancelled here and armed
  // again after every reply.
  // The frame's time counts from now, but its timer is armed only if the
  // frame is still unfinished once this read's bytes are taken (consume
  // arms it, in the same handler): most frames come whole in one read, and
  // a timer armed and cancelled for each of them cost more than the framing.
  frame_timer_due_ = true;
}

void Connection::arm_frame_timer() {
  frame_timer_due_ = false;
  const unsigned generation = ++frame_generation_;
  frame_timer_armed_ = true;
  frame_timer_.expires_after(server_.settings().frame_timeout);
  frame_timer_.async_wait([self = shared_from_this(), generation](const asio::error_code& ec) {
    if (ec || self->closed_ || generation != self->frame_generation_) return;
    self->guarded([&] { self->drop(self->handshaking_ ? "tls-handshake-timeout" : "frame-timeout"); });
  });
}

// The idle limit counts from the end of the last reply (or from the
// connection's start) and not while a frame is coming in or a request is
// being answered. One timer stays armed at or before that deadline: a
// request moves the deadline on without touching the timer, and the timer,
// when it runs out early, is armed again for the deadline as it stands then.
void Connection::became_idle(TimePoint now) {
  const auto limit = server_.settings().idle_timeout;
  if (limit.count() <= 0) return;
  idle_since_ = now;
  if (!idle_timer_armed_) arm_idle_timer(now + limit);
}

void Connection::cancel_frame_timer() {
  ++frame_generation_;
  // Most requests never had one: no cancel, which takes the loop's timer lock.
  if (!frame_timer_armed_) return;
  frame_timer_armed_ = false;
  frame_timer_.cancel();
}

void Connection::arm_idle_timer(TimePoint at) {
  idle_timer_armed_ = true;
  const unsigned generation = ++idle_generation_;
  idle_timer_.expires_at(at);
  idle_timer_.async_wait([self = shared_from_this(), generation](const asio::error_code& ec) {
    if (generation != self->idle_generation_) return;
    self->idle_timer_armed_ = false;
    if (ec || self->closed_) return;
    self->guarded([&] { self->idle_timer_fired(); });
  });
}

void Connection::idle_timer_fired() {
  const auto limit = server_.settings().idle_timeout;
  const TimePoint now = clock_.now();
  // Not idle now: the reply that ends this spell sets the next deadline,
  // which is later than a full limit from now.
  if (busy_ || reader_.in_frame()) return arm_idle_timer(now + limit);
  const TimePoint deadline = idle_since_ + limit;
  if (now < deadline) return arm_idle_timer(deadline);
  drop("idle-timeout");
}

bool Connection::dispatch(protocol::Request request, protocol::BudgetShare share) {
  busy_ = true;
  activity_.busy();
  started_ = clock_.now();
  command_ = static_cast<char>(request.command);
  // A store being answered keeps its bytes whoever asks for them.
  if (request.command == protocol::Command::Store) set_evictable(false);
  // A hello is a comparison and a fetch from a local store one lookup: both
  // are answered here, which saves two hand-offs between threads per request.
  // A store may block on disk or on the database, and a fetch from a remote
  // database waits for a network round trip; either would hold up every
  // other connection of this loop, so those go to a worker (a store on an
  // engine that only queues it, below, does not).
  const bool on_loop = request.command == protocol::Command::Hello ||
                       (request.command == protocol::Command::Fetch && server_.fetch_on_loop());
  if (on_loop) {
    protocol::Outcome outcome = answer(request);
    release(request, share);
    return reply(std::move(outcome));
  }
  // Nothing of this connection waits on the event loop while a worker has
  // it; the guard keeps the loop from running dry and returning meanwhile
  // (it would, on shutdown, with the reply never sent).
  // The loop's own executor rather than the socket's type-erased one, which
  // would allocate the hand-back itself whatever allocator it is given.
  const asio::any_io_executor socket_executor = socket_.get_executor();
  const auto* loop = socket_executor.target<asio::io_context::executor_type>();
  if (!loop) throw std::logic_error("connection without an event loop");
  auto keep_loop = asio::make_work_guard(*loop);
  if (request.command == protocol::Command::Store) {
    // The worker makes the store's checks and hands it to the engine; the
    // reply comes from where the store completes (for SQLite the thread that
    // committed it, after the commit's sync), through the loop's hand-back,
    // which wakes the loop once for every store of the same commit. The
    // request's bytes stay counted until then.
    struct Held {
      Held(protocol::Request r, protocol::BudgetShare s, asio::executor_work_guard<asio::io_context::executor_type> k)
          : request(std::move(r)), share(std::move(s)), keep_loop(std::move(k)) {}
      protocol::Request request;
      protocol::BudgetShare share;
      asio::executor_work_guard<asio::io_context::executor_type> keep_loop;
      std::atomic<bool> answered{false};
    };
    auto held = std::make_shared<Held>(std::move(request), std::move(share), std::move(keep_loop));
    // The engine may let go of its callback on its own thread after this
    // server has stopped: what the callback holds (the connection, the
    // loop's guard) is let go first, and the server waits for that before it
    // goes (Server::~Server).
    struct InFlight {
      InFlight(std::shared_ptr<Connection> c, std::shared_ptr<Held> h) : self(std::move(c)), held(std::move(h)) {
        self->server_.store_started();
      }
      InFlight(const InFlight&) = delete;
      InFlight& operator=(const InFlight&) = delete;
      ~InFlight() {
        Server& server = self->server_;
        self.reset();
        held.reset();
        server.store_finished();
      }
      std::shared_ptr<Connection> self;
      std::shared_ptr<Held> held;
    };
    auto start = [self = shared_from_this(), held]() mutable {
      const auto flight = std::make_shared<InFlight>(self, held);
      const auto send = [flight](protocol::Outcome outcome) {
        const std::shared_ptr<Connection>& self = flight->self;
        const std::shared_ptr<Held>& held = flight->held;
        if (held->answered.exchange(true)) return;
        release(held->request, held->share);
        // Nothing here may throw: this runs on a worker or on the engine's
        // committing thread.
        try {
          self->server_.hand_back(held->keep_loop.get_executor().context(),
                                  [self, held, outcome = std::move(outcome)]() mutable {
                                    self->guarded([&] {
                                      if (self->reply(std::move(outcome))) self->consume();
                                    });
                                    held->keep_loop.reset();
                                  });
        } catch (...) {
          // Out of memory: the connection goes unanswered until it is closed.
        }
      };
      try {
        self->session_.handle_then(held->request, send);
      } catch (const std::bad_alloc&) {
        send(protocol::Outcome{"ERR internal", true, "out-of-memory", {}, {}});
      } catch (...) {
        send(protocol::Outcome{"ERR internal", true, "internal-error", {}, {}});
      }
    };
    // With an engine that only queues the store (its reads local), the
    // checks are made here and the store queued from here: a hand-off to a
    // worker and back cost more than they do.
    if (server_.store_on_loop()) start();
    else asio::post(server_.workers(), std::move(start));
    return false;
  }
  asio::post(server_.workers(), [self = shared_from_this(), request = std::move(request), share = std::move(share),
                                 keep_loop = std::move(keep_loop)]() mutable {
    protocol::Outcome outcome = self->answer(request);
    release(request, share);
    // Nothing here may throw: this runs on a worker thread, where an
    // exception would end the process. The hand-back lives in the
    // connection's own memory.
    const auto loop = keep_loop.get_executor();
    asio::post(loop,
               asio::bind_allocator(HandoffAllocator<void>(self->handoff_),
                                    [self, outcome = std::move(outcome), keep_loop = std::move(keep_loop)]() mutable {
                                      self->guarded([&] {
                                        if (self->reply(std::move(outcome))) self->consume();
                                      });
                                    }));
  });
  return false;
}

protocol::Outcome Connection::answer(const protocol::Request& request) noexcept {
  // The client gets a refusal rather than the whole server going down with
  // it, and the connection is dropped. These texts fit in a string's own
  // bytes, so making them needs no memory.
  try {
    return session_.handle(request);
  } catch (const std::bad_alloc&) {
    return protocol::Outcome{"ERR internal", true, "out-of-memory", {}, {}};
  } catch (const std::exception&) {
    return protocol::Outcome{"ERR internal", true, "internal-error", {}, {}};
  }
}

bool Connection::reply(protocol::Outcome outcome) {
  if (closed_) return false;
  test_hooks::detail::reached(test_hooks::Fault::ConnectionReply);
  outcome_ = std::move(outcome);
  reply_header_ = protocol::reply_header(outcome_.reply.size());
  activity_.answered();
  // Most replies fit in the socket's buffer: one send, tried at once on the
  // non-blocking socket, finishes them, with no timer and no handler.
  asio::error_code ec;
  std::size_t sent = 0;
  auto tls_status = TlsChannel::Status::Done;
  if (tls_) {
    // One buffer, so that the length field does not take a record of its own.
    outcome_.reply.insert(0, reply_header_);
    reply_header_.clear();
    tls_sent_ = 0;
    tls_status = tls_push();
    sent = tls_sent_;
    if (tls_status == TlsChannel::Status::Failed || tls_status == TlsChannel::Status::Closed)
      ec = asio::error::broken_pipe;
  } else {
    sent = socket_.write_some(
        std::array<asio::const_buffer, 2>{asio::buffer(reply_header_), asio::buffer(outcome_.reply)}, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      ec.clear();
      sent = 0;
    }
  }
  const std::size_t total = reply_header_.size() + outcome_.reply.size();
  // Counted as given to the kernel: what a failed or cut-off send leaves
  // unsent is counted all the same.
  if (auto* m = server_.metrics()) m->bytes_out(total);
  if (ec) return replied("+write-failed");
  if (sent == total) return replied(nullptr);
  // The reply waits in this connection's memory until the client takes it,
  // and meanwhile nothing more is read from the connection: the requests
  // behind it wait in the socket, so a connection holds one reply at most.
  // Its bytes (the whole reply: it stays allocated until sent) draw on the
  // budget that store frames draw on, of which the held replies together
  // may take half, so that clients that never read cannot keep stores out.
  // When there is no room the connection is closed, as a store frame's
  // would be; its client has had the start of the reply. A client that
  // reads keeps up with its replies, which then go out whole at once and
  // never wait here.
  // What the kernel already holds of it goes with the connection (reset,
  // not sent on after the close to a client that does not read).
  // Its bytes are shared out as store frames' are: a client that keeps
  // more than its share waiting gives way to others' frames.
  unsent_ = true;
  set_evictable(true);
  if (!server_.held_replies().take(total)) return replied("+limit:buffered-bytes");
  reply_counted_ = protocol::BudgetShare(server_.held_replies(), total);
  if (!account_.take(total)) return replied("+limit:buffered-bytes");
  reply_share_ = protocol::BudgetShare(account_, total);
  // A client that stops reading must not hold the rest of its reply, or a
  // shutdown, for ever.
  const unsigned generation = ++frame_generation_;
  frame_timer_armed_ = true;
  frame_timer_.expires_after(server_.settings().send_timeout);
  frame_timer_.async_wait([self = shared_from_this(), generation](const asio::error_code& ec) {
    if (ec || self->closed_ || generation != self->frame_generation_) return;
    self->send_timed_out_ = true;
    self->close();  // the write handler then logs the request
  });
  if (tls_) {
    tls_send_rest(tls_status);
    return false;
  }
  const std::size_t header_sent = std::min(sent, reply_header_.size());
  const std::array<asio::const_buffer, 2> rest{asio::buffer(reply_header_) + header_sent,
                                               asio::buffer(outcome_.reply) + (sent - header_sent)};
  asio::async_write(socket_, rest, [self = shared_from_this()](const asio::error_code& ec, std::size_t) {
    self->guarded([&] {
      self->cancel_frame_timer();
      const char* failure = nullptr;
      if (self->send_timed_out_) failure = "+send-timeout";
      else if (self->budget_evicted_) failure = "+evicted:buffered-bytes";
      else if (ec) failure = "+write-failed";
      if (self->replied(failure)) self->consume();
    });
  });
  return false;
}

bool Connection::replied(const char* failure) {
  const TimePoint now = clock_.now();
  const auto took = std::chrono::duration_cast<std::chrono::microseconds>(now - started_);
  std::string result = failure ? outcome_.result + failure : outcome_.result;
  log::request_held({peer_, command_, outcome_.user_id, result, took, outcome_.folder, outcome_.code, outcome_.identity,
                     client_subject_});
  if (auto* m = server_.metrics()) {
    switch (static_cast<protocol::Command>(command_)) {
      case protocol::Command::Hello: m->request(metrics::Command::Hello, outcome_.result, took); break;
      case protocol::Command::Fetch: m->request(metrics::Command::Fetch, outcome_.result, took); break;
      case protocol::Command::Store: m->request(metrics::Command::Store, outcome_.result, took); break;
    }
    if (failure) m->closed(failure + 1);
  }
  busy_ = false;
  activity_.idle();
  track_authentication();
  const bool close_after = outcome_.close_after;
  {
    // Moved out to be freed here: assigning an empty outcome would keep
    // the reply's buffer, at the size of the largest record ever fetched.
    const protocol::Outcome done = std::move(outcome_);
  }
  outcome_ = protocol::Outcome{};
  reply_header_.clear();
  reply_share_.reset();
  reply_counted_.reset();
  set_evictable(true);
  if (!failure) unsent_ = false;
  if (failure || close_after || stopping_ || closed_) {
    close();
    return false;
  }
  became_idle(now);
  return true;
}

void Connection::drop(std::string_view why) {
  // A connection that never presented a good code may be one of thousands
  // opened to be closed: counted for a summary, not a line each.
  if (session_.authenticated()) {
    log_request({peer_, '-', {}, why, std::chrono::microseconds(0)});
    if (auto* m = server_.metrics()) m->closed(why);
  } else {
    try {
      server_.refused(peer_, key_, why);
    } catch (...) {
      log_request({peer_, '-', {}, why, std::chrono::microseconds(0)});
    }
  }
  close();
}

void Connection::close() {
  if (closed_) return;
  closed_ = true;
  ++frame_generation_;
  ++idle_generation_;
  frame_timer_.cancel();
  idle_timer_.cancel();
  hello_timer_.cancel();
  end_handshake();
  if (counted_unauthenticated_) {
    server_.limits().released(host_);
    counted_unauthenticated_ = false;
  }
  // A client that sees its connection closed finds the line that says why
  // already written.
  log::flush_held_lines();
  asio::error_code ignored;
  if (unsent_) {
    // A reply the client has not taken: closed gracefully, the socket would
    // stay in the kernel with the reply's rest queued (up to the send
    // buffer's few megabytes) until its client read it or the kernel gave
    // up on it. Reset instead, which drops what is queued at once.
    socket_.set_option(asio::socket_base::linger(true, 0), ignored);
  } else {
    // The client can tell a finished session from a cut one.
    if (tls_) tls_->close_notify();
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  }
  socket_.close(ignored);
}

}  // namespace tav::net
