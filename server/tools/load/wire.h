// SPDX-License-Identifier: Apache-2.0
// Sockets, frames and replies of the targets tav-load drives: tav-server's
// frames and RESP.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "options.h"

namespace tav::load {

// Ten thousand connections need more descriptors than the usual soft limit.
void raise_descriptor_limit();

// A blocking TCP connection with Nagle off; -1 when it fails.
int connect_to(const std::string& host, unsigned port);
bool send_all(int fd, std::string_view bytes);

std::uint32_t be32(const char* p);
std::string be32_bytes(std::size_t v);
std::string tav_frame(char command, std::string_view payload);
std::string resp_command(std::initializer_list<std::string_view> args);

// Replies, parsed from whatever has arrived so far.
enum class Parse { NeedMore, Done, Bad };

struct Reply {
  Parse status = Parse::NeedMore;
  std::string_view body;  // for RESP: the simple string or the bulk string
  bool none = false;      // RESP nil bulk string
};

Reply parse_tav(std::string_view in);
Reply parse_resp(std::string_view in);

// Blocking request and reply, for the set-up before anything is timed.
std::optional<std::string> blocking_request(int fd, Target target, std::string_view request);

}  // namespace tav::load
