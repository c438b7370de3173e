// SPDX-License-Identifier: Apache-2.0
// tav-load's command line: the modes' options and their parsing.
#pragma once

#include <cstddef>
#include <string>

namespace tav::load {

enum class Target { Tav, Redis, Floor };

struct Options {
  Target target = Target::Tav;
  std::string host = "127.0.0.1";
  unsigned port = 7001;
  unsigned connections = 16;
  unsigned threads = 0;   // generator threads; 0: min(connections, 4)
  unsigned requests = 0;  // per connection; 0: run for --duration instead
  double warmup = 1.0;
  double duration = 5.0;
  unsigned store_percent = 0;
  std::size_t record_size = 5120;  // bytes of FOLDER$KEYPEM$CERTPEM
  double hold_seconds = 3.0;
  std::string port_file;
  unsigned floor_threads = 8;
  unsigned users = 0;  // run: fetch random users of a database made by fill; fill: how many
  std::string sqlite_path;
  // run over TLS, trusting these PEM CAs (the server's certificate must
  // carry the host as an IP subject-alternative name); empty: plain.
  std::string tls_ca;
  bool tls_resume = true;  // later connections resume an earlier one's session
  std::string acked_file;  // soak: write the acknowledged stores here; check: read them
  // day: the rates per second at the schedule's peaks (day_schedule.h)
  double peak_fetches = 400;
  double peak_stores = 30;
  double peak_bad_hellos = 40;
  double upload_rate = 0;  // day: bytes per second a store is sent at; 0: at once
};

void usage();
// The options after argv[first - 1]; false on anything it does not know.
bool parse(int argc, char** argv, int first, Options& o);
const char* target_name(Target t);

}  // namespace tav::load
