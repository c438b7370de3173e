// SPDX-License-Identifier: Apache-2.0
// The in-process server of the suites.
#include "in_process_server.h"

#include <gtest/gtest.h>

namespace tav::test {

void InProcessServer::start(net::ServerSettings settings, const auth::AccessCodes& codes,
                            storage::CertificateStore& store) {
  stop();
  settings.clock = &clock_;
  server_ = std::make_unique<net::Server>(std::move(settings), codes, store);
  thread_ = std::thread([s = server_.get()] { s->run(false); });
}

void InProcessServer::stop() {
  if (!server_) return;
  server_->stop();
  join();
}

void InProcessServer::join() {
  if (thread_.joinable()) thread_.join();
  server_.reset();
}

void InProcessServer::advance(clock::Duration d) {
  if (server_) {
    EXPECT_TRUE(server_->settle()) << "the server's event loops did not get through their handlers";
  }
  EXPECT_TRUE(clock_.advance(d)) << "the time-outs that came due did not run";
}

bool InProcessServer::wait_for_timers(std::size_t n) {
  if (server_) {
    EXPECT_TRUE(server_->settle()) << "the server's event loops did not get through their handlers";
  }
  const bool armed = clock_.wait_for_pending(n, kPromptly);
  EXPECT_TRUE(armed) << "waited " << kPromptly.count() << " s for " << n << " pending timers; " << clock_.pending()
                     << " are";
  return armed;
}

bool InProcessServer::wait_for_connections(std::size_t n) {
  const auto deadline = std::chrono::steady_clock::now() + kPromptly;
  while (server_->open_connections() != n && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const std::size_t open = server_->open_connections();
  EXPECT_EQ(open, n) << "open connections after " << kPromptly.count() << " s";
  return open == n;
}

}  // namespace tav::test
