// SPDX-License-Identifier: Apache-2.0
// The time the server's limits and time-outs go by. In service it is the
// steady clock and the timers are asio's own; a test puts a ManualClock in
// its place and moves time on itself, so that no test waits on, or races,
// the machine's real time.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>

namespace tav::clock {

using TimePoint = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

class ManualClock;

class Clock {
 public:
  Clock() = default;
  Clock(const Clock&) = delete;
  Clock& operator=(const Clock&) = delete;
  virtual ~Clock() = default;

  virtual TimePoint now() const = 0;
  // Null: the timers of this clock are asio's steady timers.
  virtual ManualClock* manual() { return nullptr; }
};

// std::chrono::steady_clock, for everything that is given no other.
Clock& steady();

// A one-shot timer on a clock, with the part of asio::steady_timer's
// interface the server uses. On the steady clock it is a steady_timer and
// nothing more; on a ManualClock its waits run when the clock is moved past
// them.
class Timer {
 public:
  Timer(const asio::any_io_executor& executor, Clock& clock);
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  ~Timer();

  // As asio's: setting the expiry cancels the waits pending.
  void expires_at(TimePoint at);
  void expires_after(Duration d);
  void cancel();

  // handler(const asio::error_code&): no error when the time came,
  // operation_aborted when cancelled. It runs on the timer's executor.
  template <typename Handler>
  void async_wait(Handler&& handler);

 private:
  void manual_wait(std::function<void(const asio::error_code&)> handler);

  asio::steady_timer timer_;
  ManualClock* const manual_;
  TimePoint expiry_{};
};

// Time that moves only when told. Each advance runs the waits that have
// come due, in the order of their expiry, and returns once their handlers
// have run: what a time-out does is done by then. The handlers see the time
// the advance moved to, not their own expiry; a test that needs a wait to
// run at its expiry advances to it.
class ManualClock final : public Clock {
 public:
  // Far from the steady clock's epoch, so that "a while ago" never comes
  // before it.
  explicit ManualClock(TimePoint start = TimePoint(std::chrono::hours(24 * 365)));
  ~ManualClock() override;

  TimePoint now() const override;
  ManualClock* manual() override { return this; }

  // false when the handlers that came due had not all run after real_wait
  // of real time (an event loop stuck or stopped).
  bool advance(Duration d, std::chrono::milliseconds real_wait = std::chrono::seconds(30));
  // Waits, up to real_wait of real time, until at least n waits are pending
  // (a connection has armed its timer); false if they never were.
  bool wait_for_pending(std::size_t n, std::chrono::milliseconds real_wait = std::chrono::seconds(30)) const;
  std::size_t pending() const;

 private:
  friend class Timer;
  struct Wait {
    const Timer* timer;
    asio::any_io_executor executor;  // tracks work, as asio's own pending waits do
    std::function<void(const asio::error_code&)> handler;
  };
  void add(const Timer* timer, TimePoint at, const asio::any_io_executor& executor,
           std::function<void(const asio::error_code&)> handler);
  void cancel(const Timer* timer);
  void run(Wait wait, const asio::error_code& ec, bool counted);

  std::atomic<Duration::rep> now_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::multimap<TimePoint, Wait> waits_;
  std::size_t running_ = 0;  // handlers that came due and have not yet run
};

template <typename Handler>
void Timer::async_wait(Handler&& handler) {
  if (!manual_) {
    timer_.async_wait(std::forward<Handler>(handler));
    return;
  }
  manual_wait(std::function<void(const asio::error_code&)>(std::forward<Handler>(handler)));
}

}  // namespace tav::clock
