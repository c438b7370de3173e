// SPDX-License-Identifier: Apache-2.0
// A fixed set of engine connections shared by the server's worker threads.
// A caller borrows one for the length of one operation.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace tav::storage {

// Callers that wait get connections in the order they came: a connection
// given back goes straight to the longest waiter. Were the waiters merely
// woken, a thread that gives its connection back and borrows again at once
// (a worker with stores queued, one after another) would take it back
// before any woken waiter ran, and could keep another caller (the purge
// between its batches) waiting for as long as it kept coming back.
template <typename Conn>
class Pool {
 public:
  class Lease {
   public:
    Lease(Pool& pool, std::unique_ptr<Conn> conn) : pool_(pool), conn_(std::move(conn)) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { pool_.give_back(std::move(conn_)); }
    Conn& operator*() { return *conn_; }
    Conn* operator->() { return conn_.get(); }

   private:
    Pool& pool_;
    std::unique_ptr<Conn> conn_;
  };

  void add(std::unique_ptr<Conn> conn) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!waiters_.empty()) {
      Waiter* first = waiters_.front();
      waiters_.pop_front();
      first->conn = std::move(conn);
      // Notified with the lock held: once it sees its connection the
      // waiter returns, and its condition variable goes with it.
      first->ready.notify_one();
      return;
    }
    idle_.push_back(std::move(conn));
  }

  // Connections not borrowed now.
  std::size_t idle() {
    std::lock_guard<std::mutex> lock(mutex_);
    return idle_.size();
  }
  // Callers waiting for a connection now.
  std::size_t waiting() {
    std::lock_guard<std::mutex> lock(mutex_);
    return waiters_.size();
  }

  Lease borrow() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!idle_.empty()) {
      std::unique_ptr<Conn> conn = std::move(idle_.back());
      idle_.pop_back();
      return Lease(*this, std::move(conn));
    }
    Waiter me;
    waiters_.push_back(&me);
    me.ready.wait(lock, [&me] { return me.conn != nullptr; });
    return Lease(*this, std::move(me.conn));
  }

 private:
  struct Waiter {
    std::unique_ptr<Conn> conn;
    std::condition_variable ready;
  };

  void give_back(std::unique_ptr<Conn> conn) { add(std::move(conn)); }

  std::mutex mutex_;
  std::vector<std::unique_ptr<Conn>> idle_;  // only while nobody waits
  std::deque<Waiter*> waiters_;
};

}  // namespace tav::storage
