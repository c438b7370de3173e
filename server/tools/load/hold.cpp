// SPDX-License-Identifier: Apache-2.0
// tav-load hold: N connections, authenticated and kept idle for a while,
// then asked whether each still answers.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "modes.h"
#include "wire.h"
#include "workload.h"

namespace tav::load {

int hold(const Options& o) {
  if (o.target == Target::Tav && !std::getenv("TAV_ACCESS_CODE")) {
    std::fprintf(stderr, "tav-load: set TAV_ACCESS_CODE\n");
    return 2;
  }
  raise_descriptor_limit();
  Workload w{o.target, std::getenv("TAV_ACCESS_CODE") ? std::getenv("TAV_ACCESS_CODE") : "", "", 0, 0};
  const std::string hello = hello_request(w);
  std::vector<int> fds;
  fds.reserve(o.connections);
  const auto t0 = Clock::now();
  unsigned failures = 0;
  for (unsigned i = 0; i < o.connections; ++i) {
    const int fd = connect_to(o.host, o.port);
    if (fd < 0 || !hello_ok(w, blocking_request(fd, o.target, hello))) {
      if (fd >= 0) ::close(fd);
      failures++;
      continue;
    }
    fds.push_back(fd);
  }
  const double took = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("ready held=%zu failed=%u open_seconds=%.2f\n", fds.size(), failures, took);
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::duration<double>(o.hold_seconds));
  // Still there? Every connection must answer another hello.
  unsigned alive = 0;
  for (int fd : fds) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 1000) == 1 && hello_ok(w, blocking_request(fd, o.target, hello))) alive++;
    ::close(fd);
  }
  std::printf("target=%s connections=%u held=%zu alive=%u failed=%u\n", target_name(o.target), o.connections,
              fds.size(), alive, failures);
  return failures == 0 && alive == o.connections ? 0 : 1;
}

}  // namespace tav::load
