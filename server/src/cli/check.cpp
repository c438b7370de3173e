// SPDX-License-Identifier: Apache-2.0
// "tav-server check": one hello to a running server, for monitoring. It
// speaks the protocol as a client would, so a server that listens but
// cannot answer (its store stuck, its code changed) fails the check too.
#include <openssl/crypto.h>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <cstdio>

#include "auth/access_codes.h"
#include "cli/commands.h"
#include "cli/config.h"
#include "cli/options.h"
#include "protocol/frame.h"

namespace tav::cli {
namespace {

constexpr std::uint32_t kLargestHelloReply = 4096;

std::string hello_frame(std::string_view code) {
  const auto len = static_cast<std::uint32_t>(code.size() + 1);
  std::string out{static_cast<char>(len >> 24), static_cast<char>((len >> 16) & 0xFF),
                  static_cast<char>((len >> 8) & 0xFF), static_cast<char>(len & 0xFF), 'V'};
  out.append(code);
  return out;
}

}  // namespace

int check_server(int argc, char** argv) {
  const CommandInfo info{
      "check",
      "check ADDRESS:PORT [options]",
      "Connects, presents the access code and exits 0 when the server answers \"OK\",\n"
      "1 when it does not (refused, closed, timed out), 2 on bad arguments.",
      {
          {"access-code-file", "PATH",
           "the code to present: the file's first line (else TAV_ACCESS_CODE, else the settings file's)"},
          {"timeout", "SECONDS", "for connecting and the answer together (default 5)", 't'},
          config_flag(),
      }};
  int status = 0;
  auto args = parse_command(argc, argv, 2, info, status);
  if (!args) return status;
  if (!apply_config(*args, info, status)) return status;
  std::string error;
  asio::ip::tcp::endpoint target;
  double secs = 5;
  if (!parse_endpoint("ADDRESS:PORT", args->positional[0], target, error))
    return usage_error(info, "'" + args->positional[0] +
                                 "' is not ADDRESS:PORT (a numeric address and a port; [ADDRESS]:PORT for IPv6)");
  if (auto v = args->get("timeout"); v && !parse_seconds("timeout", *v, secs, error)) return usage_error(info, error);
  const auto codes = auth::load_access_codes(args->get("access-code-file").value_or(""), error);
  if (!codes) return usage_error(info, error);

  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  std::string request = hello_frame(codes->first());
  unsigned char header[4];
  std::string body;
  std::string failure = "no answer in time";
  bool accepted = false;
  const auto began = std::chrono::steady_clock::now();
  socket.async_connect(target, [&](const asio::error_code& ec) {
    if (ec) return void(failure = "cannot connect: " + ec.message());
    asio::async_write(socket, asio::buffer(request), [&](const asio::error_code& ec, std::size_t) {
      if (ec) return void(failure = "cannot send: " + ec.message());
      asio::async_read(socket, asio::buffer(header), [&](const asio::error_code& ec, std::size_t) {
        if (ec) return void(failure = "closed without an answer");
        const std::uint32_t m = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                                (std::uint32_t{header[2]} << 8) | header[3];
        if (m == 0 || m > kLargestHelloReply) return void(failure = "answer is not a reply frame");
        body.resize(m);
        asio::async_read(socket, asio::buffer(body), [&](const asio::error_code& ec, std::size_t) {
          if (ec) return void(failure = "closed in the middle of the answer");
          accepted = body == "OK";
          if (!accepted) failure = "the access code was refused";
        });
      });
    });
  });
  io.run_for(std::chrono::milliseconds(static_cast<long long>(secs * 1000)));
  OPENSSL_cleanse(request.data(), request.size());  // the frame holds the code
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
  if (!accepted) {
    std::fprintf(stderr, "tav-server check: %s: %s\n", args->positional[0].c_str(), failure.c_str());
    return 1;
  }
  std::printf("ok %s %.1f ms\n", args->positional[0].c_str(), ms);
  return 0;
}

}  // namespace tav::cli
