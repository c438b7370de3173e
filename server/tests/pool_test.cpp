// SPDX-License-Identifier: Apache-2.0
// The connection pool: a connection given back goes to the caller that has
// waited longest, never to one that comes back for it at once.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "storage/pool.h"

namespace tav::storage {
namespace {

void wait_until_waiting(Pool<int>& pool, std::size_t n) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (pool.waiting() < n && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(pool.waiting(), n);
}

TEST(Pool, AConnectionGivenBackGoesToTheLongestWaiter) {
  for (const int waiters : {1, 3}) {
    Pool<int> pool;
    pool.add(std::make_unique<int>(7));
    std::vector<std::string> order;
    std::mutex m;
    std::vector<std::thread> threads;
    {
      auto lease = pool.borrow();
      for (int w = 0; w < waiters; ++w) {
        threads.emplace_back([&, w] {
          auto mine = pool.borrow();
          std::lock_guard<std::mutex> l(m);
          order.push_back("waiter" + std::to_string(w));
        });
        // One at a time, so that the order they came in is known.
        wait_until_waiting(pool, static_cast<std::size_t>(w) + 1);
      }
    }  // given back, and at once asked for again by the same thread
    {
      auto again = pool.borrow();
      std::lock_guard<std::mutex> l(m);
      order.push_back("again");
    }
    for (auto& t : threads) t.join();
    std::vector<std::string> expected;
    for (int w = 0; w < waiters; ++w) expected.push_back("waiter" + std::to_string(w));
    expected.push_back("again");
    EXPECT_EQ(order, expected) << waiters << " waiting";
    EXPECT_EQ(pool.waiting(), 0u);
    EXPECT_EQ(*pool.borrow(), 7) << "the one connection is back in the pool";
  }
}

}  // namespace
}  // namespace tav::storage
