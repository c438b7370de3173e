// SPDX-License-Identifier: Apache-2.0
// A tav-server in this process, on a port of its own with its event loops
// on a thread, for the suites that talk to it over TCP. Its time is a
// manual clock: no time-out or limit window runs out until the test moves
// the clock past it, however slow the machine.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>

#include "auth/access_codes.h"
#include "clock/clock.h"
#include "net/server.h"
#include "storage/store.h"
#include "test_support.h"

namespace tav::test {

class InProcessServer {
 public:
  InProcessServer() = default;
  InProcessServer(const InProcessServer&) = delete;
  InProcessServer& operator=(const InProcessServer&) = delete;
  ~InProcessServer() { stop(); }

  // settings.clock is set to this fixture's manual clock. codes and store
  // must outlive the server.
  void start(net::ServerSettings settings, const auth::AccessCodes& codes, storage::CertificateStore& store);
  // Stops the server, waits for it to finish and destroys it; nothing if it
  // is not running.
  void stop();
  // After a stop() called on the server itself: waits for it to finish.
  void join();

  bool running() const { return server_ != nullptr; }
  net::Server* operator->() const { return server_.get(); }
  std::uint16_t port() const { return server_->port(); }
  clock::ManualClock& clock() { return clock_; }

  // Lets the server finish what the replies the test has read set off (a
  // reply is read before the server has done with it: the idle time counts
  // from after the write), then moves the clock on by d and runs what came
  // due. Fails the test when the server does not get through it in time.
  void advance(clock::Duration d);
  // Lets what the server has been sent set its timers, then waits until at
  // least n waits are pending. False, with a test failure, if never.
  bool wait_for_timers(std::size_t n);
  // Waits until exactly n connections are open (accepted and counted, or
  // closed and gone); false, with a test failure, if they never are.
  bool wait_for_connections(std::size_t n);

 private:
  // Before the server, which holds it, and after it in destruction.
  clock::ManualClock clock_;
  std::unique_ptr<net::Server> server_;
  std::thread thread_;
};

}  // namespace tav::test
