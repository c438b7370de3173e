// SPDX-License-Identifier: Apache-2.0
// tav-load harvest: what one code holder at one address gets when it asks
// for every user there is, as fast as one connection goes: the users that
// fill wrote, each asked for once, in order, for --duration seconds. A fetch
// refused by a limit is asked again 10 ms later, a connection the server
// closes is opened again (and says hello again), and a hello refused waits
// a moment and tries again, as a patient harvester would.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "modes.h"
#include "wire.h"
#include "workload.h"

namespace tav::load {

int harvest(const Options& o) {
  const char* code = std::getenv("TAV_ACCESS_CODE");
  if (!code || o.users == 0) {
    std::fprintf(stderr, "tav-load harvest: set TAV_ACCESS_CODE and --users (the users fill wrote)\n");
    return 2;
  }
  const Workload w{Target::Tav, code, "", 0, 0};
  const std::string hello = hello_request(w);
  unsigned long served = 0, none = 0, refused = 0, reconnects = 0, refused_hellos = 0;
  unsigned next = 0;
  int fd = -1;
  const auto t0 = Clock::now();
  const auto end = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.duration));
  while (next < o.users && Clock::now() < end) {
    if (fd < 0) {
      fd = connect_to(o.host, o.port);
      if (fd < 0 || !hello_ok(w, blocking_request(fd, Target::Tav, hello))) {
        if (fd >= 0) ::close(fd);
        fd = -1;
        ++refused_hellos;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      ++reconnects;
    }
    const auto reply = blocking_request(fd, Target::Tav, tav_frame('X', bulk_user(next)));
    if (!reply) {
      ::close(fd);
      fd = -1;
      continue;  // the same user again, on a new connection
    }
    if (reply->rfind("ERR", 0) == 0) {
      ++refused;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;  // the same user again, once the limit has refilled
    }
    ++next;
    if (*reply == "#") ++none;
    else ++served;
  }
  if (fd >= 0) ::close(fd);
  const double took = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf(
      "harvest users=%u asked=%u served=%lu none=%lu refused=%lu connections=%lu refused_hellos=%lu seconds=%.1f "
      "served_per_second=%.1f\n",
      o.users, next, served, none, refused, reconnects, refused_hellos, took, took > 0 ? served / took : 0.0);
  return 0;
}

}  // namespace tav::load
