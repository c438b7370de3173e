// SPDX-License-Identifier: Apache-2.0
// The steady clock, and the manual one the tests drive.
#include "clock/clock.h"

#include <asio/error.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <vector>

namespace tav::clock {
namespace {

class SteadyClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace

Clock& steady() {
  static SteadyClock clock;
  return clock;
}

Timer::Timer(const asio::any_io_executor& executor, Clock& clock) : timer_(executor), manual_(clock.manual()) {}

Timer::~Timer() {
  if (manual_) manual_->cancel(this);
}

void Timer::expires_at(TimePoint at) {
  if (!manual_) {
    timer_.expires_at(at);
    return;
  }
  manual_->cancel(this);
  expiry_ = at;
}

void Timer::expires_after(Duration d) {
  if (!manual_) {
    timer_.expires_after(d);
    return;
  }
  expires_at(manual_->now() + d);
}

void Timer::cancel() {
  if (!manual_) {
    timer_.cancel();
    return;
  }
  manual_->cancel(this);
}

void Timer::manual_wait(std::function<void(const asio::error_code&)> handler) {
  manual_->add(this, expiry_, timer_.get_executor(), std::move(handler));
}

ManualClock::ManualClock(TimePoint start) : now_(start.time_since_epoch().count()) {}

ManualClock::~ManualClock() = default;

TimePoint ManualClock::now() const { return TimePoint(Duration(now_.load(std::memory_order_acquire))); }

void ManualClock::add(const Timer* timer, TimePoint at, const asio::any_io_executor& executor,
                      std::function<void(const asio::error_code&)> handler) {
  Wait wait{timer, asio::prefer(executor, asio::execution::outstanding_work.tracked), std::move(handler)};
  std::lock_guard<std::mutex> lock(mutex_);
  // A wait already due (an expiry in the past) runs at the next advance,
  // even of zero: as with asio, never from inside async_wait.
  waits_.emplace(at, std::move(wait));
  changed_.notify_all();
}

void ManualClock::cancel(const Timer* timer) {
  std::vector<Wait> cancelled;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = waits_.begin(); it != waits_.end();) {
      if (it->second.timer == timer) {
        cancelled.push_back(std::move(it->second));
        it = waits_.erase(it);
      } else {
        ++it;
      }
    }
    if (!cancelled.empty()) changed_.notify_all();
  }
  for (Wait& w : cancelled) run(std::move(w), asio::error::operation_aborted, false);
}

void ManualClock::run(Wait wait, const asio::error_code& ec, bool counted) {
  const asio::any_io_executor executor = wait.executor;
  asio::post(executor, [this, handler = std::move(wait.handler), ec, counted] {
    struct Done {
      ManualClock* clock;
      bool counted;
      ~Done() {
        if (!counted) return;
        std::lock_guard<std::mutex> lock(clock->mutex_);
        --clock->running_;
        clock->changed_.notify_all();
      }
    } done{this, counted};
    handler(ec);
  });
}

bool ManualClock::advance(Duration d, std::chrono::milliseconds real_wait) {
  std::vector<Wait> due;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const TimePoint to = now() + d;
    now_.store(to.time_since_epoch().count(), std::memory_order_release);
    const auto end = waits_.upper_bound(to);
    for (auto it = waits_.begin(); it != end; ++it) due.push_back(std::move(it->second));
    waits_.erase(waits_.begin(), end);
    running_ += due.size();
  }
  for (Wait& w : due) run(std::move(w), asio::error_code(), true);
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, real_wait, [&] { return running_ == 0; });
}

bool ManualClock::wait_for_pending(std::size_t n, std::chrono::milliseconds real_wait) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, real_wait, [&] { return waits_.size() >= n; });
}

std::size_t ManualClock::pending() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return waits_.size();
}

}  // namespace tav::clock
