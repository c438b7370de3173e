// SPDX-License-Identifier: Apache-2.0
// tav-load race: N connections store M records each for one user, all at
// once, and the replies are counted by their text.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "modes.h"
#include "wire.h"
#include "workload.h"

namespace tav::load {

int race(const Options& o) {
  if (!std::getenv("TAV_ACCESS_CODE")) {
    std::fprintf(stderr, "tav-load: set TAV_ACCESS_CODE\n");
    return 2;
  }
  raise_descriptor_limit();
  const Workload w = make_workload(o);
  const unsigned each = o.requests > 0 ? o.requests : 10;
  const std::string user = "race-user";
  std::mutex mutex;
  std::map<std::string, unsigned> replies;
  unsigned failed = 0;
  std::atomic<unsigned> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < o.connections; ++i)
    threads.emplace_back([&, i] {
      std::mt19937 rng(i + 1);
      std::vector<std::string> stores;
      for (unsigned j = 0; j < each; ++j) stores.push_back(tav_frame('W', user + "$" + w.record(i * each + j, rng)));
      const int fd = connect_to(o.host, o.port);
      const bool ok = fd >= 0 && hello_ok(w, blocking_request(fd, Target::Tav, hello_request(w)));
      ready++;
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      std::map<std::string, unsigned> mine;
      for (unsigned j = 0; ok && j < each; ++j) {
        const auto reply = blocking_request(fd, Target::Tav, stores[j]);
        ++mine[reply ? *reply : std::string("(connection closed)")];
        if (!reply) break;
      }
      if (fd >= 0) ::close(fd);
      std::lock_guard<std::mutex> lock(mutex);
      if (!ok) failed++;
      for (const auto& [text, n] : mine) replies[text] += n;
    });
  while (ready.load() < o.connections) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const auto t0 = Clock::now();
  go.store(true, std::memory_order_release);
  for (auto& t : threads) t.join();
  const double took = std::chrono::duration<double>(Clock::now() - t0).count();
  unsigned total = 0;
  for (const auto& [text, n] : replies) total += n;
  const unsigned stored = replies.count("OK") ? replies["OK"] : 0;
  std::printf(
      "race connections=%u stores=%u ok=%u refused=%u refusal_rate=%.1f%% setup_failures=%u seconds=%.2f "
      "stores_per_s=%.0f\n",
      o.connections, total, stored, total - stored, total ? 100.0 * (total - stored) / total : 0.0, failed, took,
      took > 0 ? total / took : 0.0);
  for (const auto& [text, n] : replies) std::printf("  %u x %s\n", n, text.c_str());
  return failed == 0 && total == o.connections * each ? 0 : 1;
}

}  // namespace tav::load
