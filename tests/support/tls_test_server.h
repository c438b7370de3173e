/*
 * SPDX-License-Identifier: Apache-2.0
 *
 * tls_test_server.h - test certificates made with OpenSSL at run time, and
 * a TLS certificate server on 127.0.0.1 in a thread, for tests of the
 * library's TLS through the real POSIX platform.
 */
#ifndef TAV_TESTS_TLS_TEST_SERVER_H
#define TAV_TESTS_TLS_TEST_SERVER_H

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct ssl_ctx_st;  // OpenSSL's SSL_CTX

namespace tavtest {

// PEM files in a fresh directory, removed with it: two CAs, and server and
// client certificates, each with its key file beside it ("<name>.key").
class TestCertificates {
  public:
    // Keys are P-256, or with rsa 2048-bit RSA (Wine 8's crypt32 refused a
    // valid ECDSA signature of a fresh set here: "a signature in its chain
    // is not valid" in one run, none in the run before).
    explicit TestCertificates(bool rsa = false);
    ~TestCertificates();
    TestCertificates(const TestCertificates &) = delete;
    TestCertificates &operator=(const TestCertificates &) = delete;

    std::string Path(const std::string &name) const { return dir_ + "/" + name; }
    std::string Key(const std::string &name) const { return Path(name + ".key"); }

    // The files: ca.pem and other-ca.pem (self-signed CAs);
    // ip.pem (by ca, IP SAN 127.0.0.1), dns.pem (by ca, DNS SAN tav.test only),
    // expired.pem (by ca, IP SAN 127.0.0.1, ended yesterday),
    // stranger.pem (by other-ca, IP SAN 127.0.0.1), client.pem (by ca),
    // other-client.pem (by other-ca, the same subject as client.pem).
  private:
    std::string dir_;
};

struct TlsServerOptions {
    std::string cert, key;   // the server's certificate and key files
    std::string clientCa;    // set: a client certificate from this CA is required
    bool tls12Only = false;  // at most TLS 1.2 (else TLS 1.3 is offered)
    // Before the reply: a TLS 1.2 renegotiation request, or a TLS 1.3 key
    // update asking for the client's.
    bool renegotiate = false;
    bool keyUpdate = false;
    std::string replyBody = "OK";
    // Replies to the requests after the first, one each, in order.
    std::vector<std::string> laterReplies;
    // With piecesOnly: these bytes instead of the reply frame, each piece
    // in a record of its own (pauseMs before each), and then, with
    // closeAfterReply, the session ended with a close_notify and the
    // connection closed.
    bool piecesOnly = false;
    std::vector<std::string> replyPieces;
    int pauseMs = 0;
    bool closeAfterReply = false;
    // Every byte the server's TLS layer sends goes out in TCP sends of
    // this many bytes (0: as OpenSSL writes them), so records are split
    // across the client's receives.
    int pieceSize = 0;
    // >= 0: after the handshake, only this many bytes of the reply's
    // records are sent, then the connection is cut (no close_notify).
    long cutReplyAfter = -1;
    // A failed handshake closes the connection at once, as a real server
    // does (else the client's bytes are read until it closes, so that no
    // reset can overtake the alert).
    bool closeOnHandshakeFailure = false;
    // After the handshake, a record header announcing more than any
    // record may hold, in place of the reply.
    bool oversizeRecord = false;
    // Connections served one after the other, with one server context, so
    // that a later one can resume the session of an earlier one.
    int connections = 1;
};

// Accepts one connection (or options.connections, one after the other),
// makes the handshake, reads one request frame and answers it with a reply
// frame (the length field in a record of its own, the body in the next),
// then waits for the client to close.
class TlsServer {
  public:
    explicit TlsServer(TlsServerOptions options);
    ~TlsServer();
    TlsServer(const TlsServer &) = delete;
    TlsServer &operator=(const TlsServer &) = delete;

    int port() const { return port_; }
    // Waits until the connection has ended (or the guard ran out).
    void Join();

    // After Join: whether the handshake succeeded, the application bytes
    // received (the request frame, when one came), the name the client
    // sent as SNI, and why the handshake failed.
    bool handshakeDone() const { return handshakeDone_; }
    std::string received() const { return received_; }
    std::string serverName() const { return serverName_; }
    std::string handshakeError() const { return handshakeError_; }
    // Whether the renegotiation request or the key update asked for went
    // out before the reply.
    bool sessionUpdated() const { return sessionUpdated_; }
    // For each connection served, whether its handshake resumed an
    // earlier session (SSL_session_reused), and its protocol version.
    std::vector<bool> resumed() const { return resumed_; }
    std::vector<std::string> versions() const { return versions_; }

  private:
    void Run();
    void Serve(int fd, ::ssl_ctx_st *ctx);
    ::ssl_ctx_st *MakeContext();

    TlsServerOptions options_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    bool handshakeDone_ = false;
    bool sessionUpdated_ = false;
    std::string received_, serverName_, handshakeError_;
    std::vector<bool> resumed_;
    std::vector<std::string> versions_;
};

}  // namespace tavtest

#endif  // TAV_TESTS_TLS_TEST_SERVER_H
