// SPDX-License-Identifier: Apache-2.0
// tav-load's modes, one file each; tav_load.cpp says what each does.
#pragma once

#include <chrono>

#include "options.h"

namespace tav::load {

using Clock = std::chrono::steady_clock;

int run(const Options& o);
int hold(const Options& o);
int race(const Options& o);
int soak(const Options& o);
int day(const Options& o);
int check(const Options& o);
int fill(const Options& o);
int harvest(const Options& o);
int floor_server(const Options& o);

}  // namespace tav::load

// flood.cpp parses its own command line.
int flood_main(int argc, char** argv);
