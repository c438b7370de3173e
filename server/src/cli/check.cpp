// SPDX-License-Identifier: Apache-2.0
// "tav-server check": one hello to a running server, for monitoring. It
// speaks the protocol as a client would, so a server that listens but
// cannot answer (its store stuck, its code changed) fails the check too.
#include <openssl/crypto.h>
#include <poll.h>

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
#include "net/tls.h"
#include "protocol/frame.h"

namespace tav::cli {
namespace {

// Sends one access-code frame over TCP and turns the server's reply into an exit status.
// check_server parses the command line, then starts a chain of handlers (connect, write, read the
// four length bytes, read the body) in which each success starts the next step. The handlers share
// the function's locals by reference and run inside io.run_for, which ends on the answer, the
// first failure or the timeout.
constexpr std::uint32_t kLargestHelloReply = 4096;

std::string hello_frame(std::string_view code) {
  // The length counts the 'V' as well as the code but not its own four bytes, and goes high byte
  // first: a 5-character code gives 00 00 00 06, then 'V' and the code, ten bytes in all.
  const auto len = static_cast<std::uint32_t>(code.size() + 1);
  std::string out{static_cast<char>(len >> 24), static_cast<char>((len >> 16) & 0xFF),
                  static_cast<char>((len >> 8) & 0xFF), static_cast<char>(len & 0xFF), 'V'};
  out.append(code);
  return out;
}

using Deadline = std::chrono::steady_clock::time_point;

// Waits until the socket is ready as status asks, or the deadline passes.
bool wait_ready(int fd, net::TlsChannel::Status status, Deadline deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  pollfd p{fd, static_cast<short>(status == net::TlsChannel::Status::WantWrite ? POLLOUT : POLLIN), 0};
  return ::poll(&p, 1, static_cast<int>(left.count())) > 0;
}

// The hello over TLS on a connected non-blocking socket: true with the
// reply's body, else false with failure set.
bool tls_hello(int fd, const std::shared_ptr<const net::TlsContext>& context, const std::string& request,
               Deadline deadline, std::string& body, std::string& subject, std::string& failure) {
  net::TlsChannel tls(context, fd, false);
  using S = net::TlsChannel::Status;
  // Runs one step until it is done, waiting on the socket in between.
  const auto until_done = [&](auto step) {
    for (;;) {
      const S status = step();
      if (status == S::Done) return true;
      if (status == S::Closed) return void(failure = "closed without an answer"), false;
      if (status == S::Failed) return void(failure = "TLS " + tls.failure()), false;
      if (!wait_ready(fd, status, deadline)) return void(failure = "no answer in time"), false;
    }
  };
  if (!until_done([&] { return tls.handshake(); })) return false;
  subject = tls.peer_subject();
  for (std::size_t sent = 0; sent < request.size();) {
    std::size_t put = 0;
    if (!until_done([&] { return tls.write(request.data() + sent, request.size() - sent, put); })) return false;
    sent += put;
  }
  std::string got;
  std::uint32_t m = 0;
  while (got.size() < 4 || got.size() < 4 + m) {
    char chunk[4096];
    std::size_t n = 0;
    if (!until_done([&] { return tls.read(chunk, sizeof chunk, n); })) return false;
    got.append(chunk, n);
    if (got.size() >= 4) {
      m = (std::uint32_t{static_cast<unsigned char>(got[0])} << 24) |
          (std::uint32_t{static_cast<unsigned char>(got[1])} << 16) |
          (std::uint32_t{static_cast<unsigned char>(got[2])} << 8) | static_cast<unsigned char>(got[3]);
      if (m == 0 || m > kLargestHelloReply) return void(failure = "answer is not a reply frame"), false;
    }
  }
  body = got.substr(4, m);
  tls.close_notify();
  return true;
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
          {"tls", nullptr, "speak TLS (to the server's --listen-tls port), verifying its certificate"},
          {"tls-server-name", "NAME",
           "with --tls, the name the certificate must carry (else its IP subject-alternative name must be ADDRESS)"},
          {"tls-ca", "PATH", "with --tls, the PEM CAs to trust (else the system's)"},
          {"tls-client-cert", "PATH", "with --tls, a PEM client certificate to present (with --tls-client-key)"},
          {"tls-client-key", "PATH", "with --tls, the client certificate's PEM private key"},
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
  std::shared_ptr<const net::TlsContext> tls;
  if (args->get("tls")) {
    net::TlsClientOptions options;
    options.server_name = args->get("tls-server-name").value_or("");
    options.address = target.address().to_string();
    options.ca_file = args->get("tls-ca").value_or("");
    options.cert = args->get("tls-client-cert").value_or("");
    options.key = args->get("tls-client-key").value_or("");
    if (options.cert.empty() != options.key.empty())
      return usage_error(info, "--tls-client-cert and --tls-client-key go together");
    tls = net::TlsContext::client(options, error);
    if (!tls) return usage_error(info, "TLS: " + error);
  } else {
    for (const char* name : {"tls-server-name", "tls-ca", "tls-client-cert", "tls-client-key"})
      if (args->get(name)) return usage_error(info, std::string("--") + name + " needs --tls");
  }

  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  std::string request = hello_frame(codes->first());
  unsigned char header[4];
  std::string body;
  std::string failure = "no answer in time";
  bool accepted = false;
  std::string subject;
  const auto began = std::chrono::steady_clock::now();
  const Deadline deadline = began + std::chrono::milliseconds(static_cast<long long>(secs * 1000));
  socket.async_connect(target, [&](const asio::error_code& ec) {
    if (ec) return void(failure = "cannot connect: " + ec.message());
    if (tls) {
      asio::error_code ignored;
      socket.non_blocking(true, ignored);
      try {
        if (tls_hello(socket.native_handle(), tls, request, deadline, body, subject, failure)) {
          accepted = body == "OK";
          if (!accepted) failure = "the access code was refused";
        }
      } catch (const std::exception& e) {
        failure = e.what();
      }
      return;
    }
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
  if (tls) std::printf("ok %s %.1f ms tls subject=\"%s\"\n", args->positional[0].c_str(), ms, subject.c_str());
  else std::printf("ok %s %.1f ms\n", args->positional[0].c_str(), ms);
  return 0;
}

}  // namespace tav::cli
