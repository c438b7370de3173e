// SPDX-License-Identifier: Apache-2.0
// One client connection: reads frames in whatever pieces they come, answers
// each request (on its event loop when that is quick, on a worker thread when
// it may block), writes the reply, enforces the frame, idle and send
// time-outs, and writes the log line of each request. While a reply waits
// to be sent nothing more is read: a connection holds one reply at most.
#pragma once

#include <array>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "clock/clock.h"
#include "net/connection_slots.h"
#include "net/fair_budget.h"
#include "net/handoff_memory.h"
#include "net/tls.h"
#include "protocol/frame.h"
#include "protocol/session.h"

namespace tav::net {

class Server;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // socket's executor must run one handler at a time (an io_context that one
  // thread runs, or a strand): every member runs on it.
  // peer: address and port, for the log; host: the address alone, for the
  // limits and the history; key: the client it counts as (its address or
  // its prefix, auth::address_key), for the shares of the slots and of the
  // buffered bytes.
  // tls: the context of the TLS listener it came to, whose handshake comes
  // first; null for a plain connection.
  Connection(asio::ip::tcp::socket socket, Server& server, std::string peer, std::string host, std::string key,
             std::shared_ptr<const TlsContext> tls = nullptr);
  ~Connection();

  void start();

  // Finishes the request in progress, if any, then closes. Any thread.
  void shutdown();

  // As shutdown(), with a log line: a newcomer has taken its slot.
  void evict();

  const SlotActivity& activity() const { return activity_; }

 private:
  // Another client's frame needed the bytes this one holds (FairBudget):
  // closes, with a log line. Any thread.
  void give_way();

 public:
 private:
  using TimePoint = clock::TimePoint;

  void read_more();
  void consume();
  // TLS: the handshake, the reads and the rest of a reply, each a step as
  // far as the socket lets it go, then a wait for it to be ready again.
  void handshake_step();
  void tls_read();
  TlsChannel::Status tls_push();
  void tls_send_rest(TlsChannel::Status waiting);
  void wait_socket(TlsChannel::Status waiting, void (Connection::*then)());
  void end_handshake() noexcept;  // no longer counted as in its TLS handshake
  void frame_started();
  void arm_frame_timer();
  void cancel_frame_timer();
  // dispatch, reply and replied return true when the request is done, its
  // reply sent whole at once, and the connection reads on: the caller goes
  // on with the bytes it holds (no handler, no recursion per request).
  bool dispatch(protocol::Request request, protocol::BudgetShare share);
  protocol::Outcome answer(const protocol::Request& request) noexcept;
  bool reply(protocol::Outcome outcome);
  bool replied(const char* failure);  // failure: appended to the result, and the connection closes
  void became_idle(TimePoint now);
  void arm_idle_timer(TimePoint at);
  void idle_timer_fired();
  void arm_hello_timer();
  void track_authentication();  // keeps the per-address unauthenticated count true
  void set_evictable(bool evictable);
  void drop(std::string_view why);  // closes with a log line
  void close();
  // Runs a handler's work; whatever it throws (memory running out,
  // typically) ends this connection with a log line and nothing else.
  template <typename Work>
  void guarded(Work&& work) noexcept;
  void failed(const char* what) noexcept;  // what: nullptr when memory ran out

  asio::ip::tcp::socket socket_;
  std::unique_ptr<TlsChannel> tls_;  // null: plain
  std::string client_subject_;       // a verified client certificate's, for the log
  std::size_t tls_sent_ = 0;         // bytes of outcome_.reply gone out
  bool handshaking_ = false;         // in the TLS handshake, and counted so by the server
  bool tls_reading_ = false;         // tls_read() is on the stack
  bool tls_read_again_ = false;      // ... and was asked for once more
  Server& server_;
  std::string peer_;
  std::string host_;
  std::string key_;
  // What this connection holds of the buffered-bytes budget; before the
  // reader and the reply's shares, which give back to it.
  FairBudget::Account account_;
  bool evictable_ = true;        // as account_ was last told
  bool budget_evicted_ = false;  // gave way to another client's frame
  protocol::FrameReader reader_;
  protocol::Session session_;
  // On the server's clock, as are the times below.
  clock::Clock& clock_;
  clock::Timer frame_timer_;
  clock::Timer idle_timer_;
  clock::Timer hello_timer_;
  unsigned frame_generation_ = 0;
  bool frame_timer_armed_ = false;  // armed since last cancelled; it may have run out meanwhile
  bool frame_timer_due_ = false;    // a frame began in this read and has no timer yet
  unsigned idle_generation_ = 0;
  bool idle_timer_armed_ = false;
  TimePoint idle_since_;  // the end of the last reply, or the start

  HandoffMemory handoff_;  // the answer's way back from a worker
  std::array<std::uint8_t, 16 * 1024> buffer_{};
  std::size_t buffer_pos_ = 0;
  std::size_t buffer_len_ = 0;

  bool busy_ = false;  // a request is being answered or its reply is being written
  bool stopping_ = false;
  bool closed_ = false;
  bool counted_unauthenticated_ = true;  // the server's admission counted it
  bool metered_authenticated_ = false;   // as the metrics' connection count has it
  bool metered_ = false;                 // counted there at all (a TLS one: once its handshake is done)
  SlotActivity activity_;                // for the choice of whom to evict

  // The request being answered, for its log line.
  char command_ = '-';
  std::string reply_header_;
  protocol::Outcome outcome_;
  TimePoint started_;
  // The reply's bytes while it waits for the client: its part of the
  // budget, and the same in the server's count of held replies.
  protocol::BudgetShare reply_share_;
  protocol::BudgetShare reply_counted_;
  // What the handshake's state is charged as. Like the reply's shares it
  // comes after account_, which it gives its bytes back to when the
  // connection goes: members are destroyed in reverse order.
  protocol::BudgetShare handshake_share_;
  bool send_timed_out_ = false;
  bool unsent_ = false;  // part of a reply is still to go (the close then resets)
};

}  // namespace tav::net
