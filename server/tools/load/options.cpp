// SPDX-License-Identifier: Apache-2.0
// tav-load's command line.
#include "options.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace tav::load {

void usage() {
  std::fprintf(stderr,
               "usage: tav-load run [--target tav|redis|floor] [--host A] [--port P] [--connections N]\n"
               "                    [--threads T] [--duration S] [--warmup S] [--requests M]\n"
               "                    [--store-percent S] [--record-size BYTES] [--users U]\n"
               "                    [--tls-ca PEM [--tls-resume yes|no]]\n"
               "       tav-load fill --sqlite PATH --users U [--record-size BYTES]\n"
               "       tav-load harvest --users U [--host A] [--port P] [--duration S]\n"
               "       tav-load hold [--target tav|redis|floor] [--host A] [--port P] [--connections N]\n"
               "                    [--hold-seconds S]\n"
               "       tav-load race [--host A] [--port P] [--connections N] [--requests M]\n"
               "       tav-load soak [--host A] [--port P] [--connections N] [--duration S] [--record-size BYTES]\n"
               "                    [--acked-file PATH]\n"
               "       tav-load check --acked-file PATH [--host A] [--port P]\n"
               "       tav-load day [--host A] [--port P] [--duration S] [--connections N] [--record-size BYTES]\n"
               "                    [--peak-fetches F] [--peak-stores W] [--peak-bad-hellos B]\n"
               "                    [--upload-rate BYTES_PER_SECOND]\n"
               "       tav-load floor-server [--port P] [--port-file PATH] [--floor-threads T]\n"
               "       tav-load flood --help\n"
               "run: N connections, one request in flight on each, S%% stores and the rest fetches\n"
               "of a record of BYTES bytes; figures over --duration seconds after --warmup (or, with\n"
               "--requests, over M requests per connection). T threads share the connections\n"
               "(default min(N, 4)). TAV_ACCESS_CODE must be set for the tav target.\n"
               "With --users, run only fetches, each of a random one of the U users that fill wrote.\n"
               "With --tls-ca, every connection speaks TLS (the figures add the handshakes' mean time,\n"
               "and how many resumed a session, which --tls-resume no turns off).\n"
               "day: a working day, 07:00 to 19:00, in S seconds: up to N clients sign in and out, the\n"
               "morning sign-in peak of fetches, stores through the day, a burst of bad hellos at 15:00;\n"
               "F, W and B are the rates per second at their peaks (default 400, 30, 40);\n"
               "--upload-rate sends each store at that many bytes a second (a slow link).\n");
}

bool parse(int argc, char** argv, int first, Options& o) {
  for (int i = first; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || i + 1 >= argc) return false;
    const std::string v = argv[++i];
    auto num = [&] { return static_cast<unsigned>(std::strtoul(v.c_str(), nullptr, 10)); };
    if (a == "--target") {
      if (v == "tav") o.target = Target::Tav;
      else if (v == "redis") o.target = Target::Redis;
      else if (v == "floor") o.target = Target::Floor;
      else return false;
    } else if (a == "--host") o.host = v;
    else if (a == "--port") o.port = num();
    else if (a == "--connections") o.connections = num();
    else if (a == "--threads") o.threads = num();
    else if (a == "--requests") o.requests = num();
    else if (a == "--duration") o.duration = std::strtod(v.c_str(), nullptr);
    else if (a == "--warmup") o.warmup = std::strtod(v.c_str(), nullptr);
    else if (a == "--store-percent") o.store_percent = num();
    else if (a == "--record-size") o.record_size = std::strtoull(v.c_str(), nullptr, 10);
    else if (a == "--hold-seconds") o.hold_seconds = std::strtod(v.c_str(), nullptr);
    else if (a == "--port-file") o.port_file = v;
    else if (a == "--floor-threads") o.floor_threads = std::max(1u, num());
    else if (a == "--users") o.users = num();
    else if (a == "--sqlite") o.sqlite_path = v;
    else if (a == "--tls-ca") o.tls_ca = v;
    else if (a == "--tls-resume" && (v == "yes" || v == "no")) o.tls_resume = v == "yes";
    else if (a == "--acked-file") o.acked_file = v;
    else if (a == "--peak-fetches") o.peak_fetches = std::strtod(v.c_str(), nullptr);
    else if (a == "--peak-stores") o.peak_stores = std::strtod(v.c_str(), nullptr);
    else if (a == "--peak-bad-hellos") o.peak_bad_hellos = std::strtod(v.c_str(), nullptr);
    else if (a == "--upload-rate") o.upload_rate = std::strtod(v.c_str(), nullptr);
    else return false;
  }
  if (o.threads == 0) o.threads = std::min(o.connections, 4u);
  o.threads = std::max(1u, std::min(o.threads, o.connections));
  if (o.users > 0 && (o.store_percent > 0 || o.target != Target::Tav)) return false;  // fetches of tav records only
  if (!o.tls_ca.empty() && o.target != Target::Tav) return false;
  if (o.peak_fetches < 0 || o.peak_stores < 0 || o.peak_bad_hellos < 0 || o.upload_rate < 0) return false;
  return o.connections > 0 && o.port < 65536 && o.store_percent <= 100 && o.duration > 0 && o.warmup >= 0;
}

const char* target_name(Target t) {
  switch (t) {
    case Target::Tav: return "tav";
    case Target::Redis: return "redis";
    case Target::Floor: return "floor";
  }
  return "?";
}

}  // namespace tav::load
