// SPDX-License-Identifier: Apache-2.0
// TLS for the server's listener and for its own client (check): the only
// place that knows OpenSSL's types. A context is loaded once from files and
// never changes; a reload makes a new one and swaps it in for the
// connections that come after. A channel is one connection's TLS over its
// non-blocking descriptor: each call does what it can at once and says
// whether it must wait for the socket to become readable or writable.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace tav::net {

struct TlsServerFiles {
  std::string cert;       // PEM: the certificate, then any intermediates
  std::string key;        // PEM: its private key, not encrypted
  std::string client_ca;  // PEM CAs client certificates must chain to; empty: none asked for
};

struct TlsClientOptions {
  std::string ca_file;      // the CAs to trust; empty: the system's
  std::string server_name;  // checked against the certificate's DNS names and sent as SNI; empty: the address
  std::string address;      // with no server name, must be an IP subject-alternative name
  std::string cert, key;    // client credentials, both or neither
};

class TlsContext {
 public:
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  // TLS 1.2 and 1.3, with a session cache and tickets so that a client that
  // comes back resumes. Nothing, with why in error, when a file does not
  // load or the key is not the certificate's.
  static std::shared_ptr<const TlsContext> server(const TlsServerFiles& files, std::string& error);
  static std::shared_ptr<const TlsContext> client(const TlsClientOptions& options, std::string& error);

  // The certificate served: "subject=... expires=...", for the log.
  const std::string& summary() const { return summary_; }

 private:
  struct Impl;
  explicit TlsContext(std::unique_ptr<Impl> impl);
  friend class TlsChannel;
  std::unique_ptr<Impl> impl_;
  std::string summary_;
};

class TlsChannel {
 public:
  enum class Status {
    Done,       // the call did (part of) its work
    WantRead,   // call it again once the socket is readable
    WantWrite,  // ... writable
    Closed,     // the peer ended the session with close_notify
    Failed,     // the connection is unusable; failure() says why
  };

  // fd stays the caller's; it must outlive the channel. Throws
  // std::bad_alloc when OpenSSL has no memory for it.
  TlsChannel(std::shared_ptr<const TlsContext> context, int fd, bool server);
  ~TlsChannel();
  TlsChannel(const TlsChannel&) = delete;
  TlsChannel& operator=(const TlsChannel&) = delete;

  Status handshake();
  // got / put: bytes moved when Done (a write may take part of data).
  Status read(void* data, std::size_t size, std::size_t& got);
  Status write(const void* data, std::size_t size, std::size_t& put);
  // Sends close_notify if it can at once; never waits.
  void close_notify() noexcept;

  const std::string& failure() const { return failure_; }
  // The failure as one fixed word for the log: "closed", "protocol",
  // "no-client-certificate", "bad-certificate" or "failed".
  const char* failure_kind() const { return kind_; }
  // After the handshake: the verified client (or server) certificate's
  // subject, or its first DNS or e-mail name when the subject is empty;
  // empty when the peer sent none.
  const std::string& peer_subject() const { return peer_subject_; }
  bool resumed() const;
  const char* version() const;

 private:
  Status result(int ret, const char* what);

  std::shared_ptr<const TlsContext> context_;
  void* ssl_ = nullptr;  // SSL*
  bool server_;
  bool shut_ = false;
  std::string failure_;
  const char* kind_ = "failed";
  std::string peer_subject_;
};

}  // namespace tav::net
