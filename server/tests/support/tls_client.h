// SPDX-License-Identifier: Apache-2.0
// The TLS side of the server's tests: certificates made for the run (the
// library tests' own, tls_test_server.h) and a blocking client that speaks
// the protocol inside TLS over a RawClient's socket. Suites that include
// this link tav_tls_test_server.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "net/tls.h"
#include "raw_client.h"
#include "tls_test_server.h"

namespace tav::test {

// ca.pem, ip.pem (the server's, IP SAN 127.0.0.1), client.pem,
// other-ca.pem, other-client.pem, stranger.pem...: tls_test_server.h.
inline const tavtest::TestCertificates& certs() {
  static const tavtest::TestCertificates made;
  return made;
}

// A blocking TLS client over a RawClient's socket.
class TlsClient {
 public:
  // Ends the session cleanly, which leaves it to be resumed.
  ~TlsClient() {
    if (channel_) channel_->close_notify();
  }
  // Connects to port, sends prelude (a PROXY header) in the clear, then
  // makes the handshake; false, with why, when any of it fails.
  bool connect(std::uint16_t port, const std::shared_ptr<const net::TlsContext>& context, std::string& why,
               const std::string& prelude = "", int receive_buffer = 0) {
    raw_.set_receive_buffer(receive_buffer);
    if (!raw_.connect("127.0.0.1", port)) return void(why = "cannot connect"), false;
    // A server that never answers fails the test rather than hanging it.
    timeval limit{20, 0};
    setsockopt(raw_.fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (!prelude.empty() && !raw_.send_bytes(prelude)) return void(why = "cannot send"), false;
    channel_ = std::make_unique<net::TlsChannel>(context, raw_.fd(), false);
    if (channel_->handshake() != net::TlsChannel::Status::Done) return void(why = channel_->failure()), false;
    return true;
  }

  bool send(const std::string& bytes) {
    for (std::size_t sent = 0; sent < bytes.size();) {
      std::size_t put = 0;
      if (channel_->write(bytes.data() + sent, bytes.size() - sent, put) != net::TlsChannel::Status::Done) return false;
      sent += put;
    }
    return true;
  }

  std::optional<std::string> request(char command, std::string_view payload) {
    if (!send(tools::RawClient::frame(command, payload))) return std::nullopt;
    std::string got;
    while (got.size() < 4 || got.size() < 4 + length(got)) {
      char chunk[4096];
      std::size_t n = 0;
      if (channel_->read(chunk, sizeof chunk, n) != net::TlsChannel::Status::Done) return std::nullopt;
      got.append(chunk, n);
    }
    return got.substr(4, length(got));
  }

  const net::TlsChannel& channel() const { return *channel_; }
  tools::RawClient& raw() { return raw_; }

 private:
  static std::size_t length(const std::string& g) {
    return (std::size_t{static_cast<unsigned char>(g[0])} << 24) |
           (std::size_t{static_cast<unsigned char>(g[1])} << 16) |
           (std::size_t{static_cast<unsigned char>(g[2])} << 8) | static_cast<unsigned char>(g[3]);
  }
  tools::RawClient raw_;
  std::unique_ptr<net::TlsChannel> channel_;
};

// A client's context trusting ca (a file of certs()), with cert and its key
// (key: another file's key) as its own certificate when given.
inline std::shared_ptr<const net::TlsContext> client_context(const std::string& ca, const std::string& cert = "",
                                                             const std::string& key = "") {
  net::TlsClientOptions o;
  o.ca_file = certs().Path(ca);
  o.address = "127.0.0.1";
  o.cert = cert.empty() ? "" : certs().Path(cert);
  o.key = cert.empty() ? "" : certs().Key(key.empty() ? cert : key);
  std::string error;
  auto made = net::TlsContext::client(o, error);
  EXPECT_TRUE(made) << error;
  return made;
}

}  // namespace tav::test
