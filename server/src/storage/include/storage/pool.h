// A fixed set of engine connections shared by the server's worker threads.
// A caller borrows one for the length of one operation.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace tav::storage {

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
    idle_.push_back(std::move(conn));
    ready_.notify_one();
  }

  Lease borrow() {
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait(lock, [this] { return !idle_.empty(); });
    std::unique_ptr<Conn> conn = std::move(idle_.back());
    idle_.pop_back();
    return Lease(*this, std::move(conn));
  }

 private:
  void give_back(std::unique_ptr<Conn> conn) { add(std::move(conn)); }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::vector<std::unique_ptr<Conn>> idle_;
};

}  // namespace tav::storage
