// SPDX-License-Identifier: Apache-2.0
// The library's TLS through the real POSIX platform, against a TLS server
// in a thread with certificates made for the run: what connects, what is
// refused (each a failed connection attempt with nothing sent), and
// servers that misbehave inside the session.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/client_state.h"
#include "core/connection.h"
#include "fake_platform.h"
#include "script_server.h"
#include "tav_client.h"
#include "tls_test_server.h"
#include "toolkit_script.h"

namespace tavtest {
namespace {

constexpr std::chrono::seconds kGuard{30};

// The TLS settings for one test, all removed afterwards.
class TlsEnvironment {
  public:
    explicit TlsEnvironment(const std::map<std::string, std::string> &settings) {
        Clear();
        for (const auto &[name, value] : settings) setenv(name.c_str(), value.c_str(), 1);
    }
    ~TlsEnvironment() { Clear(); }

  private:
    static void Clear() {
        for (const char *name : {"TAV_TLS", "TAV_TLS_SERVER_NAME", "TAV_TLS_CA_FILE",
                                 "TAV_TLS_CLIENT_CERT", "TAV_TLS_CLIENT_KEY"}) {
            unsetenv(name);
        }
    }
};

// Runs a call that may block on a thread and waits for it generously
// long, so that a call that never returns fails the test instead of
// hanging it.
template <typename T>
std::optional<T> Within(std::future<T> &call) {
    if (call.wait_for(kGuard) != std::future_status::ready) return std::nullopt;
    return call.get();
}

// A relay between the library and a server, on 127.0.0.1: it accepts one
// connection, connects it to the server's port and passes the bytes each
// way as they come, keeping a copy of all of them: what anyone on the
// path would see.
class RecordingRelay {
  public:
    explicit RecordingRelay(int upstream) : upstream_(upstream) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr *>(&sa), len) != 0 ||
            ::listen(listener_, 1) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr *>(&sa), &len) != 0) {
            throw std::runtime_error("relay: no listener");
        }
        port_ = ntohs(sa.sin_port);
        thread_ = std::thread([this] { Run(); });
    }
    ~RecordingRelay() {
        Join();
        ::close(listener_);
    }
    RecordingRelay(const RecordingRelay &) = delete;
    RecordingRelay &operator=(const RecordingRelay &) = delete;

    int port() const { return port_; }
    // Waits until both sides have closed (or the guard ran out).
    void Join() {
        if (thread_.joinable()) thread_.join();
    }
    std::string Captured() {
        std::lock_guard<std::mutex> lock(mutex_);
        return captured_;
    }

  private:
    void Run() {
        pollfd waiting{listener_, POLLIN, 0};
        if (::poll(&waiting, 1, static_cast<int>(kGuard.count()) * 1000) <= 0) return;
        int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons(static_cast<uint16_t>(upstream_));
        if (client >= 0 && server >= 0 &&
            ::connect(server, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0) {
            Pass(client, server);
        }
        if (client >= 0) ::close(client);
        if (server >= 0) ::close(server);
    }
    // Each side's end of file is passed on as a shutdown of the other.
    void Pass(int client, int server) {
        int from[2] = {client, server}, to[2] = {server, client};
        bool open[2] = {true, true};
        auto deadline = std::chrono::steady_clock::now() + kGuard;
        while ((open[0] || open[1]) && std::chrono::steady_clock::now() < deadline) {
            pollfd p[2] = {{open[0] ? from[0] : -1, POLLIN, 0},
                           {open[1] ? from[1] : -1, POLLIN, 0}};
            if (::poll(p, 2, 100) < 0) return;
            for (int i = 0; i < 2; ++i) {
                if (!open[i] || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                char buffer[4096];
                ssize_t n = ::recv(from[i], buffer, sizeof buffer, 0);
                if (n <= 0) {
                    open[i] = false;
                    ::shutdown(to[i], SHUT_WR);
                    continue;
                }
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    captured_.append(buffer, static_cast<size_t>(n));
                }
                if (::send(to[i], buffer, static_cast<size_t>(n), MSG_NOSIGNAL) != n) return;
            }
        }
    }

    int upstream_;
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::string captured_;
};

class TlsSocketTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { certs_ = new TestCertificates(); }
    static void TearDownTestSuite() {
        delete certs_;
        certs_ = nullptr;
    }

    TlsSocketTest() {
        tav::ResetStateForTesting();
        Toolkit::Reset();
        setenv("TAV_ACCESS_CODE", "CODE-1234", 1);
        setenv("TAV_TIMEOUT_SECONDS", "30", 1);
    }
    ~TlsSocketTest() override {
        TAV_Disconnect();
        tav::ResetStateForTesting();
        unsetenv("TAV_TIMEOUT_SECONDS");
    }

    static std::string Cert(const std::string &name) { return certs_->Path(name); }
    static std::string Key(const std::string &name) { return certs_->Key(name); }
    static TlsServerOptions ServedWith(const std::string &cert) {
        TlsServerOptions o;
        o.cert = Cert(cert);
        o.key = Key(cert);
        return o;
    }
    // The settings of a client that trusts the test CA.
    static std::map<std::string, std::string> Trusting() {
        return {{"TAV_TLS", "1"}, {"TAV_TLS_CA_FILE", Cert("ca.pem")}};
    }

    static TestCertificates *certs_;
};

TestCertificates *TlsSocketTest::certs_ = nullptr;

TEST_F(TlsSocketTest, SecuredConnectionsThatSucceed) {
    struct Case {
        const char *name;
        std::string cert;
        std::map<std::string, std::string> extra;  // settings beside Trusting()
        bool clientCertRequired = false;
        bool tls12Only = false;
        std::string sni = "";  // what the server must have been sent
    } cases[] = {
        {"the address as an IP subject-alternative name", "ip.pem", {}},
        {"the address, TLS 1.2", "ip.pem", {}, false, true},
        {"a host name", "dns.pem", {{"TAV_TLS_SERVER_NAME", "tav.test"}}, false, false, "tav.test"},
        {"a host name, TLS 1.2",
         "dns.pem",
         {{"TAV_TLS_SERVER_NAME", "tav.test"}},
         false,
         true,
         "tav.test"},
        {"a client certificate the server requires",
         "ip.pem",
         {{"TAV_TLS_CLIENT_CERT", Cert("client.pem")}, {"TAV_TLS_CLIENT_KEY", Key("client.pem")}},
         true},
        {"a client certificate the server requires, TLS 1.2",
         "ip.pem",
         {{"TAV_TLS_CLIENT_CERT", Cert("client.pem")}, {"TAV_TLS_CLIENT_KEY", Key("client.pem")}},
         true,
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        tav::ResetStateForTesting();
        auto settings = Trusting();
        settings.insert(c.extra.begin(), c.extra.end());
        TlsEnvironment env(settings);
        TlsServerOptions options = ServedWith(c.cert);
        options.tls12Only = c.tls12Only;
        if (c.clientCertRequired) options.clientCa = Cert("ca.pem");
        options.replyBody = "OK";
        TlsServer server(options);

        ASSERT_EQ(TAV_Connect("127.0.0.1", server.port()), 1) << tav::State().connectFailure;
        const char *hello = TAV_Init();
        ASSERT_NE(hello, nullptr);
        EXPECT_STREQ(hello, "OK");
        EXPECT_EQ(TAV_GetErrorMsg(), nullptr);
        TAV_Disconnect();
        server.Join();
        EXPECT_TRUE(server.handshakeDone()) << server.handshakeError();
        EXPECT_EQ(server.received(), RequestFrame('V', "CODE-1234"));
        EXPECT_EQ(server.serverName(), c.sni);
    }
}

// Each is a failed connection attempt: TAV_Connect 0 with 1001 (or, where
// TLS 1.3 tells the refusal only at the first read, TAV_Init null with
// 1001), no connection left, and not one byte of the protocol sent.
TEST_F(TlsSocketTest, ConnectionsThatAreRefused) {
    struct Case {
        const char *name;
        std::string cert;
        std::map<std::string, std::string> settings;
        const char *reason;  // in the library's record
        bool clientCertRequired = false;
        bool tls12Only = false;
        bool failsAtInit = false;  // TLS 1.3: the refusal comes at the first read
    } cases[] = {
        {"a certificate from another CA", "stranger.pem", Trusting(), "not accepted"},
        {"an expired certificate", "expired.pem", Trusting(), "expired"},
        {"the CA not trusted by the system", "ip.pem", {{"TAV_TLS", "1"}}, "not accepted"},
        {"the CA file missing",
         "ip.pem",
         {{"TAV_TLS", "1"}, {"TAV_TLS_CA_FILE", "/nonexistent/ca.pem"}},
         "CA file"},
        {"a CA file that is no PEM",
         "ip.pem",
         {{"TAV_TLS", "1"}, {"TAV_TLS_CA_FILE", "/dev/null"}},
         "CA file"},
        {"another host name than the certificate's",
         "dns.pem",
         {{"TAV_TLS", "1"},
          {"TAV_TLS_CA_FILE", Cert("ca.pem")},
          {"TAV_TLS_SERVER_NAME", "other.test"}},
         "not accepted"},
        {"a host name where the certificate names the address",
         "ip.pem",
         {{"TAV_TLS", "1"},
          {"TAV_TLS_CA_FILE", Cert("ca.pem")},
          {"TAV_TLS_SERVER_NAME", "tav.test"}},
         "not accepted"},
        // The common name says 127.0.0.1; only the alternative names count.
        {"no name set, the certificate has a DNS name only", "dns.pem", Trusting(), "address"},
        {"a client certificate required and none given, TLS 1.3", "ip.pem", Trusting(), "refused",
         true, false, true},
        {"a client certificate required and none given, TLS 1.2", "ip.pem", Trusting(),
         "handshake failed", true, true},
        {"a client key file missing",
         "ip.pem",
         {{"TAV_TLS", "1"},
          {"TAV_TLS_CA_FILE", Cert("ca.pem")},
          {"TAV_TLS_CLIENT_CERT", Cert("client.pem")},
          {"TAV_TLS_CLIENT_KEY", "/nonexistent/client.key"}},
         "key file"},
        {"a client key of another certificate",
         "ip.pem",
         {{"TAV_TLS", "1"},
          {"TAV_TLS_CA_FILE", Cert("ca.pem")},
          {"TAV_TLS_CLIENT_CERT", Cert("client.pem")},
          {"TAV_TLS_CLIENT_KEY", Key("ip.pem")}},
         "does not belong"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        tav::ResetStateForTesting();
        TlsEnvironment env(c.settings);
        TlsServerOptions options = ServedWith(c.cert);
        options.tls12Only = c.tls12Only;
        if (c.clientCertRequired) options.clientCa = Cert("ca.pem");
        TlsServer server(options);

        auto connect = std::async(std::launch::async,
                                  [&server] { return TAV_Connect("127.0.0.1", server.port()); });
        std::optional<int> connected = Within(connect);
        ASSERT_TRUE(connected) << "TAV_Connect still waiting after " << kGuard.count() << " s";
        if (c.failsAtInit) {
            ASSERT_EQ(*connected, 1);
            auto init = std::async(std::launch::async, [] { return TAV_Init(); });
            std::optional<const char *> hello = Within(init);
            ASSERT_TRUE(hello) << "TAV_Init still waiting";
            EXPECT_EQ(*hello, nullptr);
        } else {
            EXPECT_EQ(*connected, 0);
        }
        EXPECT_EQ(TAV_GetErrorCode(), 1001);
        EXPECT_EQ(tav::State().serverSocket, 0u);
        EXPECT_NE(tav::State().connectFailure.find(c.reason), std::string::npos)
            << tav::State().connectFailure;
        // Nothing more goes out: the next call finds no connection.
        EXPECT_EQ(TAV_Init(), nullptr);
        EXPECT_EQ(TAV_GetErrorCode(), 1111);
        server.Join();
        EXPECT_EQ(server.received(), "") << "the server was sent protocol bytes";
    }
}

// With TLS on, a plain server is never spoken to in plain: the handshake
// fails on its first bytes.
TEST_F(TlsSocketTest, PlainServerWithTlsOnFailsTheConnectAndHearsNoRequest) {
    TlsEnvironment env(Trusting());
    ServerStep greets;  // answers at once, as a plain server would a request
    greets.pieces = {Frame("OK")};
    greets.readRequest = false;
    ServerStep waits;  // then waits for a request frame that must not come
    ScriptServer server({greets, waits});
    auto connect = std::async(std::launch::async,
                              [&server] { return TAV_Connect("127.0.0.1", server.port()); });
    std::optional<int> connected = Within(connect);
    ASSERT_TRUE(connected);
    EXPECT_EQ(*connected, 0);
    EXPECT_EQ(TAV_GetErrorCode(), 1001);
    EXPECT_EQ(tav::State().serverSocket, 0u);
    EXPECT_NE(tav::State().connectFailure.find("handshake"), std::string::npos)
        << tav::State().connectFailure;
    server.Join();
    EXPECT_TRUE(server.Requests().empty());
}

// With TLS off, a TLS server is met by a plain client, as before: the
// server gives up on the request it cannot read as a handshake, and the
// client's handshake fails as against any server that closes.
TEST_F(TlsSocketTest, TlsServerWithTlsOffFailsTheHandshakeInPlain) {
    TlsEnvironment env({});
    TlsServerOptions options = ServedWith("ip.pem");
    options.closeOnHandshakeFailure = true;
    TlsServer server(options);
    ASSERT_EQ(TAV_Connect("127.0.0.1", server.port()), 1);
    auto init = std::async(std::launch::async, [] { return TAV_Init(); });
    std::optional<const char *> hello = Within(init);
    ASSERT_TRUE(hello) << "TAV_Init still waiting";
    EXPECT_EQ(*hello, nullptr);
    EXPECT_EQ(TAV_GetErrorCode(), 1111);
    TAV_Disconnect();
    server.Join();
    EXPECT_FALSE(server.handshakeDone());
}

// With TLS off, a TLS server that waits for a handshake it never gets
// (and so never answers) keeps TAV_Init no longer than the time limit.
TEST_F(TlsSocketTest, TlsServerWithTlsOffWaitingFailsWithinTheTimeLimit) {
    setenv("TAV_TIMEOUT_SECONDS", "1", 1);
    TlsEnvironment env({});
    TlsServer server(ServedWith("ip.pem"));
    ASSERT_EQ(TAV_Connect("127.0.0.1", server.port()), 1);
    auto init = std::async(std::launch::async, [] { return TAV_Init(); });
    std::optional<const char *> hello = Within(init);
    ASSERT_TRUE(hello) << "TAV_Init still waiting after " << kGuard.count()
                       << " s with a 1 s limit";
    EXPECT_EQ(*hello, nullptr);
    EXPECT_EQ(TAV_GetErrorCode(), 1111);
    EXPECT_EQ(tav::State().serverSocket, 0u);  // closed: the wait ran out
    server.Join();
    EXPECT_FALSE(server.handshakeDone());
}

// A host that connects again (each TAV_Connect a new TCP connection)
// resumes its last session with that server instead of a full handshake,
// and only a session that is the same server's, checked as this one would
// be, and from a connection that passed every check.
TEST_F(TlsSocketTest, AReconnectResumesTheLastSessionOfTheSameServer) {
    std::filesystem::copy_file(Cert("ca.pem"), Cert("ca-copy.pem"),
                               std::filesystem::copy_options::overwrite_existing);
    auto trusting = [](const char *ca, const char *name = nullptr) {
        std::map<std::string, std::string> settings = {{"TAV_TLS", "1"},
                                                       {"TAV_TLS_CA_FILE", Cert(ca)}};
        if (name) settings["TAV_TLS_SERVER_NAME"] = name;
        return settings;
    };
    struct Case {
        const char *name;
        std::string cert;
        std::map<std::string, std::string> first, second;
        bool tls12Only;
        bool accepted;  // both connections pass the checks
        bool resumes;   // the second resumes the first's session
    } cases[] = {
        {"TLS 1.3, the address", "ip.pem", trusting("ca.pem"), trusting("ca.pem"), false, true,
         true},
        {"TLS 1.2, the address", "ip.pem", trusting("ca.pem"), trusting("ca.pem"), true, true,
         true},
        {"TLS 1.3, a host name", "dns.pem", trusting("ca.pem", "tav.test"),
         trusting("ca.pem", "tav.test"), false, true, true},
        // Another trust is another check: no session of the first is offered.
        {"another CA file", "ip.pem", trusting("ca.pem"), trusting("ca-copy.pem"), false, true,
         false},
        // The handshake went through, the address check did not: the
        // session the server gave inside the handshake is not kept.
        {"TLS 1.2, the address not in the certificate", "dns.pem", trusting("ca.pem"),
         trusting("ca.pem"), true, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TlsServerOptions options = ServedWith(c.cert);
        options.tls12Only = c.tls12Only;
        options.connections = 2;
        TlsServer server(options);
        for (int i = 0; i < 2; ++i) {
            SCOPED_TRACE(i == 0 ? "first connection" : "second connection");
            tav::ResetStateForTesting();
            TlsEnvironment env(i == 0 ? c.first : c.second);
            int connected = TAV_Connect("127.0.0.1", server.port());
            EXPECT_EQ(connected, c.accepted ? 1 : 0) << tav::State().connectFailure;
            if (connected) {
                const char *hello = TAV_Init();  // the first read: TLS 1.3's tickets
                ASSERT_NE(hello, nullptr);
                EXPECT_STREQ(hello, "OK");
            }
            TAV_Disconnect();
        }
        server.Join();
        std::vector<bool> resumed = server.resumed();
        ASSERT_EQ(resumed.size(), 2u) << server.handshakeError();
        EXPECT_FALSE(resumed[0]);
        EXPECT_EQ(resumed[1], c.resumes);
        EXPECT_EQ(server.versions()[1], c.tls12Only ? "TLSv1.2" : "TLSv1.3");
    }
}

// What crosses the network, as a relay on the path sees it: with TLS on,
// neither the access code (the hello) nor the private key (the fetch's
// reply) appears in it; with TLS off, the control, both do.
TEST_F(TlsSocketTest, TheWireCarriesNeitherTheAccessCodeNorTheKeyWithTlsOn) {
    const std::string keyLine = "MIIFHDBOBgkqhkiG9w0BBQ0wQTApBgkqhkiG9w0BBQwwHAQIuK8xQm3Zr0ACAggA";
    const std::string fetched = "cn=Kim,c=KR$-----BEGIN ENCRYPTED PRIVATE KEY-----\n" + keyLine +
                                "\n-----END ENCRYPTED PRIVATE KEY-----\n$-----BEGIN "
                                "CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIBCjAKBggqhkjOPQQDAjAW\n"
                                "-----END CERTIFICATE-----\n";
    for (bool tls : {true, false}) {
        SCOPED_TRACE(tls ? "TLS on" : "TLS off");
        tav::ResetStateForTesting();
        Toolkit::Reset();
        // The reply is read and cut; its key's conversion then fails, so
        // that nothing is written anywhere.
        Toolkit::FailAlways(SK_PEM2BIN, 4711, "no conversion here");
        TlsEnvironment env(tls ? Trusting() : std::map<std::string, std::string>{});
        std::unique_ptr<TlsServer> secure;
        std::unique_ptr<ScriptServer> plain;
        if (tls) {
            TlsServerOptions options = ServedWith("ip.pem");
            options.laterReplies = {fetched};
            secure = std::make_unique<TlsServer>(options);
        } else {
            plain = std::make_unique<ScriptServer>(
                std::vector<ServerStep>{Answer("OK"), Answer(fetched)});
        }
        RecordingRelay relay(tls ? secure->port() : plain->port());
        ASSERT_EQ(TAV_Connect("127.0.0.1", relay.port()), 1) << tav::State().connectFailure;
        const char *hello = TAV_Init();
        ASSERT_NE(hello, nullptr);
        EXPECT_STREQ(hello, "OK");
        EXPECT_EQ(TAV_GetCert("kim"), nullptr);
        EXPECT_EQ(TAV_GetErrorCode(), 4711);  // the reply arrived whole
        TAV_Disconnect();
        relay.Join();
        if (secure) {
            secure->Join();
            EXPECT_EQ(secure->received(),
                      RequestFrame('V', "CODE-1234") + RequestFrame('X', "kim"));
        } else {
            plain->Join();
            EXPECT_EQ(plain->Requests().size(), 2u);
        }
        std::string wire = relay.Captured();
        EXPECT_GT(wire.size(), fetched.size());
        EXPECT_EQ(wire.find("CODE-1234") != std::string::npos, !tls) << "the access code";
        EXPECT_EQ(wire.find(keyLine) != std::string::npos, !tls) << "the private key";
        EXPECT_EQ(wire.find("ENCRYPTED PRIVATE KEY") != std::string::npos, !tls);
    }
}

// Servers that misbehave inside an established session.
TEST_F(TlsSocketTest, SessionsThatCarryTheReplyOddly) {
    const std::string big(40000, 'z');  // more than two records
    struct Case {
        const char *name;
        TlsServerOptions options;
        const char *expected;  // null: no reply
        int code;              // recorded when there is no reply
        bool connectionLeft;   // serverSocket still set afterwards
    };
    auto with = [](TlsServerOptions o, auto change) {
        change(o);
        return o;
    };
    TlsServerOptions ip = ServedWith("ip.pem");
    Case cases[] = {
        {"records split into 7-byte pieces",
         with(ip,
              [&](TlsServerOptions &o) {
                  o.pieceSize = 7;
                  o.replyBody = big;
              }),
         big.c_str(), 0, true},
        {"a TLS 1.3 key update before the reply",
         with(ip, [](TlsServerOptions &o) { o.keyUpdate = true; }), "OK", 0, true},
        {"a TLS 1.2 renegotiation before the reply",
         with(ip,
              [](TlsServerOptions &o) {
                  o.tls12Only = true;
                  o.renegotiate = true;
              }),
         "OK", 0, true},
        // The length field arrived: the cut inside the body's record is a
        // broken reply, not the end of one.
        {"the connection cut inside the body's record",
         with(ip,
              [&](TlsServerOptions &o) {
                  o.replyBody = big;
                  o.cutReplyAfter = 4 + 22 + 1000;
              }),
         nullptr, 1111, true},
        // Nothing of the reply arrived: the server dropped the client.
        {"the connection cut inside the length field's record",
         with(ip, [](TlsServerOptions &o) { o.cutReplyAfter = 10; }), nullptr, 1001, false},
        {"a record longer than any may be",
         with(ip, [](TlsServerOptions &o) { o.oversizeRecord = true; }), nullptr, 1001, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        tav::ResetStateForTesting();
        TlsEnvironment env(Trusting());
        TlsServer server(c.options);
        ASSERT_EQ(TAV_Connect("127.0.0.1", server.port()), 1) << tav::State().connectFailure;
        auto init = std::async(std::launch::async, [] { return TAV_Init(); });
        std::optional<const char *> hello = Within(init);
        ASSERT_TRUE(hello) << "TAV_Init still waiting";
        if (c.expected) {
            ASSERT_NE(*hello, nullptr);
            EXPECT_EQ(std::string(*hello), c.expected);
        } else {
            EXPECT_EQ(*hello, nullptr);
            EXPECT_EQ(TAV_GetErrorCode(), c.code);
        }
        EXPECT_EQ(tav::State().serverSocket != 0, c.connectionLeft);
        TAV_Disconnect();
        server.Join();
        EXPECT_EQ(server.received(), RequestFrame('V', "CODE-1234"));
        EXPECT_EQ(server.sessionUpdated(), c.options.renegotiate || c.options.keyUpdate);
    }
}

// A host that exits with a secure connection still open: OpenSSL's own
// clean-up at exit runs before the library's state ends, and the session
// must not be touched after it.
TEST_F(TlsSocketTest, ExitingWithASecureConnectionOpenEndsCleanly) {
    TlsEnvironment env(Trusting());
    TlsServer server(ServedWith("ip.pem"));
    EXPECT_EXIT(
        {
            if (TAV_Connect("127.0.0.1", server.port()) != 1) _exit(3);
            const char *hello = TAV_Init();
            if (!hello || std::string(hello) != "OK") _exit(4);
            exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    server.Join();
    EXPECT_EQ(server.received(), RequestFrame('V', "CODE-1234"));
}

// The shipped library, loaded by a host, with a secure connection left
// open: unloading it closes the connection, and so does exiting without
// unloading it; neither crashes.
TEST_F(TlsSocketTest, TheShippedLibraryLeftWithASecureConnectionOpen) {
    using ConnectFn = int (*)(const char *, int);
    TlsEnvironment env(Trusting());
    {
        TlsServer server(ServedWith("ip.pem"));
        void *library = dlopen(TAV_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(library, nullptr) << dlerror();
        auto connect = reinterpret_cast<ConnectFn>(dlsym(library, "TAV_Connect"));
        ASSERT_NE(connect, nullptr);
        ASSERT_EQ(connect("127.0.0.1", server.port()), 1);
        ASSERT_EQ(dlclose(library), 0);
        server.Join();  // ends when the client's side is closed
        EXPECT_TRUE(server.handshakeDone()) << server.handshakeError();
    }
    TlsServer server(ServedWith("ip.pem"));
    EXPECT_EXIT(
        {
            void *library = dlopen(TAV_LIBRARY, RTLD_NOW | RTLD_LOCAL);
            if (!library) _exit(3);
            auto connect = reinterpret_cast<ConnectFn>(dlsym(library, "TAV_Connect"));
            if (!connect || connect("127.0.0.1", server.port()) != 1) _exit(4);
            exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    server.Join();
    EXPECT_TRUE(server.handshakeDone()) << server.handshakeError();
}

// A server that accepts and never answers the handshake: TAV_Connect gives
// up after the time limit, as a connect that never completes does.
TEST_F(TlsSocketTest, HandshakeStalledPastTheTimeLimitFailsTheConnect) {
    setenv("TAV_TIMEOUT_SECONDS", "1", 1);
    TlsEnvironment env(Trusting());
    ConnectionCounter silent;
    auto connect = std::async(std::launch::async,
                              [&silent] { return TAV_Connect("127.0.0.1", silent.port()); });
    std::optional<int> connected = Within(connect);
    ASSERT_TRUE(connected) << "TAV_Connect still waiting after " << kGuard.count()
                           << " s with a 1 s limit";
    EXPECT_EQ(*connected, 0);
    EXPECT_EQ(TAV_GetErrorCode(), 1001);
    EXPECT_EQ(tav::State().serverSocket, 0u);
    EXPECT_NE(tav::State().connectFailure.find("ran out of time"), std::string::npos)
        << tav::State().connectFailure;
    EXPECT_EQ(silent.OpenAfter(1, 30000), 0);
}

}  // namespace
}  // namespace tavtest
