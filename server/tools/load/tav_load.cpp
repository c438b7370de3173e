// SPDX-License-Identifier: Apache-2.0
// tav-load: the load generator of the server benchmarks.
//
//   tav-load run   drives N connections, each with one request in flight at
//                  a time (closed loop), against one of three targets:
//                    tav    tav-server: fetches 'X' and stores 'W'
//                    redis  a RESP server: GET and SET of the same record
//                    floor  the fixed-reply server below (tav framing)
//                  and reports requests per second and latency percentiles.
//                  The same event loop, connection count, thread count and
//                  record bytes serve every target; only the few bytes that
//                  frame a request and a reply differ.
//   tav-load hold  opens N connections, authenticates each, keeps them idle
//                  for a while, then checks that each still answers.
//   tav-load race  N connections store M records each for one user, all at
//                  once and with one certificate, and count the replies by
//                  their text: what share of stores racing for one user the
//                  server turns away.
//   tav-load soak  N connections each store a record for a new user and
//                  fetch it back, for --duration seconds, through faults
//                  (connections opened again as they break); then every
//                  store answered OK is fetched again and compared: what a
//                  failover lost, and how long stores did not succeed.
//                  With --acked-file it writes the acknowledged stores
//                  there instead, and
//   tav-load check fetches them later, once the fault is healed.
//   tav-load day   a working day from 07:00 to 19:00 played in --duration
//                  seconds (day.cpp, day_schedule.h): clients signing in
//                  and out, the morning peak of fetches, stores through the
//                  day and a burst of bad hellos, each at the rate its hour
//                  asks for; for the picture of a day (bench/run-day.sh).
//   tav-load flood many connections that each send most of one large frame
//                  and wait (flood.cpp), for the server's memory figures.
//   tav-load fill  stores N records into a SQLite database through the
//                  server's storage code (one durable store each, as the
//                  server makes them) without the protocol: a database of a
//                  million users in about five minutes. `run --users N`
//                  then fetches random ones of them.
//   tav-load harvest
//                  one connection asks for each user fill wrote, once and
//                  in order, for --duration seconds, and counts the records
//                  served: how many distinct users one code holder gets
//                  (bench/run-harvest.sh).
//   tav-load floor-server
//                  a server of a few lines that answers tav frames from a
//                  per-connection copy of the last stored record, with no
//                  storage, log or checks, on T epoll loops (default 8):
//                  what the generator and the loopback can do at all.
//
// The access code for tav-server comes from TAV_ACCESS_CODE.
#include <string>

#include "modes.h"
#include "options.h"

using namespace tav::load;

int main(int argc, char** argv) {
  Options o;
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "flood") return flood_main(argc, argv);
  if (mode != "run" && mode != "hold" && mode != "race" && mode != "soak" && mode != "check" && mode != "day" &&
      mode != "fill" && mode != "harvest" && mode != "floor-server") {
    usage();
    return 2;
  }
  if (!parse(argc, argv, 2, o)) {
    usage();
    return 2;
  }
  if (mode == "hold") return hold(o);
  if (mode == "race") return race(o);
  if (mode == "soak") return soak(o);
  if (mode == "check") return check(o);
  if (mode == "day") return day(o);
  if (mode == "fill") return fill(o);
  if (mode == "harvest") return harvest(o);
  if (mode == "floor-server") return floor_server(o);
  return run(o);
}
