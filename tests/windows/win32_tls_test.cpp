// SPDX-License-Identifier: Apache-2.0
// win32_tls_test.cpp - the library's TLS through the real Win32 table
// (Schannel) under Wine, against TLS servers made with OpenSSL on the Linux
// side of the loopback: what connects, what is refused (each a failed
// connection attempt with nothing sent), and servers that misbehave inside
// the session.
//
// The servers come from tls_peer (a Linux program the fixture starts, see
// tests/windows/CMakeLists.txt), one per test server, asked for over a
// plain control connection; TAV_TLS_PEER_FILE names the file that gives
// its port and the directory of its certificates.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>

#include <wincrypt.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <future>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/client_state.h"
#include "fake_platform.h"
#include "platform/platform.h"
#include "script_server.h"
#include "tav_client.h"
#include "tls_test_server.h"
#include "toolkit_script.h"
#include "win32_test_support.h"

namespace tavtest {
namespace {

constexpr std::chrono::seconds kGuard{40};

const tav::TavPlatform &Os() { return tav::SystemPlatform(); }

std::string Hex(const std::string &bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string Unhex(const std::string &text) {
    std::string out;
    for (size_t i = 0; i + 1 < text.size(); i += 2) {
        out += static_cast<char>(strtol(text.substr(i, 2).c_str(), nullptr, 16));
    }
    return out;
}

// The peer's control port and the Windows path of its certificates.
struct Peer {
    int port = 0;
    std::string certificates;  // "Z:\...\" (Wine's drive Z is the Unix root)
};

const Peer &ThePeer() {
    static Peer peer = [] {
        Peer p;
        FILE *f = fopen("Z:" TAV_TLS_PEER_FILE, "r");
        if (!f) return p;
        char dir[1024] = "";
        if (fscanf(f, "%d %1000s", &p.port, dir) != 2) p.port = 0;
        fclose(f);
        std::string path = std::string("Z:") + dir;
        for (char &c : path) {
            if (c == '/') c = '\\';
        }
        p.certificates = path;
        return p;
    }();
    return peer;
}

std::string Cert(const std::string &name) { return ThePeer().certificates + name; }

// One TLS server on the Linux side, as TlsServer is in the Linux suites:
// options.cert (and clientCa) name certificates of the peer's directory.
class RemoteTlsServer {
  public:
    explicit RemoteTlsServer(const TlsServerOptions &o) {
        WSADATA data;
        started_ = WSAStartup(0x0202, &data) == 0;
        control_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons(static_cast<u_short>(ThePeer().port));
        DWORD guard = 60000;
        setsockopt(control_, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char *>(&guard),
                   sizeof guard);
        if (connect(control_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) return;
        std::string request = "serve " + o.cert;
        auto flag = [&request](const char *name, bool on) {
            if (on) request += std::string(" ") + name + "=1";
        };
        auto number = [&request](const char *name, long value) {
            request += std::string(" ") + name + "=" + std::to_string(value);
        };
        if (!o.clientCa.empty()) request += " clientCa=" + Hex(o.clientCa);
        flag("tls12Only", o.tls12Only);
        flag("renegotiate", o.renegotiate);
        flag("keyUpdate", o.keyUpdate);
        request += " replyBody=" + Hex(o.replyBody);
        flag("piecesOnly", o.piecesOnly);
        for (const std::string &piece : o.replyPieces) request += " piece=" + Hex(piece);
        number("pauseMs", o.pauseMs);
        flag("closeAfterReply", o.closeAfterReply);
        number("pieceSize", o.pieceSize);
        number("cutReplyAfter", o.cutReplyAfter);
        flag("closeOnHandshakeFailure", o.closeOnHandshakeFailure);
        flag("oversizeRecord", o.oversizeRecord);
        number("connections", o.connections);
        request += "\n";
        send(control_, request.data(), static_cast<int>(request.size()), 0);
        std::string line = ReadLine();
        if (line.compare(0, 5, "port ") == 0) port_ = atoi(line.c_str() + 5);
    }
    ~RemoteTlsServer() {
        Join();
        closesocket(control_);
        if (started_) WSACleanup();
    }
    RemoteTlsServer(const RemoteTlsServer &) = delete;
    RemoteTlsServer &operator=(const RemoteTlsServer &) = delete;

    int port() const { return port_; }
    void Join() {
        if (joined_ || port_ == 0) return;
        joined_ = true;
        std::istringstream words(ReadLine());
        std::string word;
        while (words >> word) {
            size_t eq = word.find('=');
            if (eq == std::string::npos) continue;
            std::string name = word.substr(0, eq), value = word.substr(eq + 1);
            if (name == "handshake") handshakeDone_ = value == "1";
            if (name == "updated") sessionUpdated_ = value == "1";
            if (name == "sni") serverName_ = Unhex(value);
            if (name == "received") received_ = Unhex(value);
            if (name == "error") handshakeError_ = Unhex(value);
            if (name == "resumed") {
                for (char r : value) resumed_.push_back(r == '1');
            }
        }
    }
    std::vector<bool> resumed() const { return resumed_; }
    bool handshakeDone() const { return handshakeDone_; }
    bool sessionUpdated() const { return sessionUpdated_; }
    std::string received() const { return received_; }
    std::string serverName() const { return serverName_; }
    std::string handshakeError() const { return handshakeError_; }

  private:
    std::string ReadLine() {
        std::string line;
        char c;
        while (recv(control_, &c, 1, 0) == 1 && c != '\n') line += c;
        return line;
    }

    bool started_ = false;
    SOCKET control_ = INVALID_SOCKET;
    int port_ = 0;
    bool joined_ = false;
    bool handshakeDone_ = false, sessionUpdated_ = false;
    std::string received_, serverName_, handshakeError_;
    std::vector<bool> resumed_;
};

// The TLS settings for one test, in the environment; all removed after.
class TlsEnvironment {
  public:
    explicit TlsEnvironment(const std::map<std::string, std::string> &settings) {
        ClearTlsSettings();
        for (const auto &[name, value] : settings) {
            SetEnvironmentVariableA(name.c_str(), value.c_str());
        }
    }
    ~TlsEnvironment() { ClearTlsSettings(); }
};

template <typename T>
std::optional<T> Within(std::future<T> &call) {
    if (call.wait_for(kGuard) != std::future_status::ready) return std::nullopt;
    return call.get();
}

TlsServerOptions ServedWith(const std::string &cert) {
    TlsServerOptions o;
    o.cert = cert;
    // Wine's Schannel speaks TLS 1.2 at most.
    o.tls12Only = true;
    return o;
}

std::map<std::string, std::string> Trusting() {
    return {{"TAV_TLS", "1"}, {"TAV_TLS_CA_FILE", Cert("ca.pem")}};
}

class Win32TlsTest : public ::testing::Test {
  protected:
    Win32TlsTest() {
        tav::ResetStateForTesting();
        Toolkit::Reset();
        ClearAccessCodeSettings();
        ClearTimeoutSettings();
        SetEnvironmentVariableA("TAV_ACCESS_CODE", "CODE-1234");
        SetEnvironmentVariableA("TAV_TIMEOUT_SECONDS", "30");
    }
    ~Win32TlsTest() override {
        TAV_Disconnect();
        tav::ResetStateForTesting();
        ClearTlsSettings();
        ClearAccessCodeSettings();
        ClearTimeoutSettings();
    }
    void SetUp() override {
        ASSERT_NE(ThePeer().port, 0) << "no TLS peer: " TAV_TLS_PEER_FILE " cannot be read";
    }
};

TEST_F(Win32TlsTest, SecuredConnectionsThatSucceed) {
    struct Case {
        const char *name;
        std::string cert;
        std::map<std::string, std::string> extra;  // settings beside Trusting()
        std::string sni;                           // what the server must have been sent
    } cases[] = {
        {"the address as an IP subject-alternative name", "ip.pem", {}, ""},
        {"a host name", "dns.pem", {{"TAV_TLS_SERVER_NAME", "tav.test"}}, "tav.test"},
        {"a host name in other letters",
         "dns.pem",
         {{"TAV_TLS_SERVER_NAME", "TAV.Test"}},
         "TAV.Test"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        tav::ResetStateForTesting();
        auto settings = Trusting();
        settings.insert(c.extra.begin(), c.extra.end());
        TlsEnvironment env(settings);
        RemoteTlsServer server(ServedWith(c.cert));
        ASSERT_NE(server.port(), 0);

        ASSERT_EQ(TAV_Connect("127.0.0.1", server.port()), 1) << tav::State().connectFailure;
        const char *hello = TAV_Init();
        ASSERT_NE(hello, nullptr);
        EXPECT_STREQ(hello, "OK");
        TAV_Disconnect();
        server.Join();
        EXPECT_TRUE(server.handshakeDone()) << server.handshakeError();
        EXPECT_EQ(server.received(), RequestFrame('V', "CODE-1234"));
        EXPECT_EQ(server.serverName(), c.sni);
    }
}

// A host that connects again with the same server name: the credential
// handle is the same, so Schannel may resume the session, and both
// connections are checked and carry the exchange as the first did.
TEST_F(Win32TlsTest, AReconnectToTheSameServerNameSharesTheCredentials) {
    auto settings = Trusting();
    settings["TAV_TLS_SERVER_NAME"] = "tav.test";
    TlsEnvironment env(settings);
    TlsServerOptions options = ServedWith("dns.pem");
    options.connections = 2;
    RemoteTlsServer server(options);
    ASSERT_NE(server.port(), 0);
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i == 0 ? "first connection" : "second connection");
        tav::ResetStateForTesting();
        ASSERT_EQ(TAV_Connect("127.0.0.1", server.port()), 1) << tav::State().connectFailure;
        const char *hello = TAV_Init();
        ASSERT_NE(hello, nullptr);
        EXPECT_STREQ(hello, "OK");
        TAV_Disconnect();
    }
    server.Join();
    EXPECT_EQ(server.received(), RequestFrame('V', "CODE-1234") + RequestFrame('V', "CODE-1234"));
    std::vector<bool> resumed = server.resumed();
    ASSERT_EQ(resumed.size(), 2u) << server.handshakeError();
    EXPECT_FALSE(resumed[0]);
    printf("[ resumed  ] second connection resumed: %s\n", resumed[1] ? "yes" : "no");
}

// Each is a failed connection attempt: TAV_Connect 0 with 1001, no
// connection left, and not one byte of the protocol sent.
TEST_F(Win32TlsTest, ConnectionsThatAreRefused) {
    struct Case {
        const char *name;
        std::string cert;
        std::map<std::string, std::string> settings;
        const char *reason;  // in the library's record
        bool clientCertRequired = false;
    } cases[] = {
        {"a certificate from another CA", "stranger.pem", Trusting(), "CA file"},
        {"a CA file of another CA",
         "ip.pem",
         {{"TAV_TLS", "1"}, {"TAV_TLS_CA_FILE", Cert("other-ca.pem")}},
         "CA file"},
        {"an expired certificate", "expired.pem", Trusting(), "expired"},
        {"the CA not trusted by the system", "ip.pem", {{"TAV_TLS", "1"}}, "not accepted"},
        {"the CA file missing",
         "ip.pem",
         {{"TAV_TLS", "1"}, {"TAV_TLS_CA_FILE", "C:\\nonexistent\\ca.pem"}},
         "cannot be read"},
        {"a CA file that holds no certificate",
         "ip.pem",
         {{"TAV_TLS", "1"}, {"TAV_TLS_CA_FILE", Cert("ca.pem.key")}},
         "no PEM certificates"},
        {"another host name than the certificate's",
         "dns.pem",
         {{"TAV_TLS", "1"},
          {"TAV_TLS_CA_FILE", Cert("ca.pem")},
          {"TAV_TLS_SERVER_NAME", "other.test"}},
         "server name other.test"},
        {"a host name where the certificate names the address",
         "ip.pem",
         {{"TAV_TLS", "1"},
          {"TAV_TLS_CA_FILE", Cert("ca.pem")},
          {"TAV_TLS_SERVER_NAME", "tav.test"}},
         "server name tav.test"},
        // The common name says 127.0.0.1; only the alternative names count.
        {"no name set, the certificate has a DNS name only", "dns.pem", Trusting(), "address"},
        {"a client certificate required and none given", "ip.pem", Trusting(), "handshake failed",
         true},
        {"a client certificate not in the store",
         "ip.pem",
         {{"TAV_TLS", "1"},
          {"TAV_TLS_CA_FILE", Cert("ca.pem")},
          {"TAV_TLS_CLIENT_CERT", "00112233445566778899AABBCCDDEEFF00112233"}},
         "no certificate with the thumbprint"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        tav::ResetStateForTesting();
        TlsEnvironment env(c.settings);
        TlsServerOptions options = ServedWith(c.cert);
        if (c.clientCertRequired) options.clientCa = "ca.pem";
        RemoteTlsServer server(options);
        ASSERT_NE(server.port(), 0);

        auto connect = std::async(std::launch::async,
                                  [&server] { return TAV_Connect("127.0.0.1", server.port()); });
        std::optional<int> connected = Within(connect);
        ASSERT_TRUE(connected) << "TAV_Connect still waiting after " << kGuard.count() << " s";
        EXPECT_EQ(*connected, 0);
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
TEST_F(Win32TlsTest, PlainServerWithTlsOnFailsTheConnectAndHearsNoRequest) {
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
// server gives up on the request it cannot read as a handshake.
TEST_F(Win32TlsTest, TlsServerWithTlsOffFailsTheHandshakeInPlain) {
    TlsEnvironment env({});
    TlsServerOptions options = ServedWith("ip.pem");
    options.closeOnHandshakeFailure = true;
    RemoteTlsServer server(options);
    ASSERT_NE(server.port(), 0);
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

// Servers that misbehave inside an established session.
TEST_F(Win32TlsTest, SessionsThatCarryTheReplyOddly) {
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
        // No renegotiation here: Wine 8's Schannel, asked to go on after
        // SEC_I_RENEGOTIATE, waits for input and never sends its hello
        // (the session then fails when the time limit runs out).
        // The length field arrived: the cut inside the body's record is a
        // broken reply, not the end of one.
        {"the connection cut inside the body's record",
         with(ip,
              [&](TlsServerOptions &o) {
                  o.replyBody = big;
                  o.cutReplyAfter = 4 + 29 + 1000;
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
        RemoteTlsServer server(c.options);
        ASSERT_NE(server.port(), 0);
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
    }
}

// The server's close_notify after a reply ends the reply cleanly: what
// arrived is kept, and the next receive reports the close.
TEST_F(Win32TlsTest, CloseNotifyIsACleanClose) {
    TlsServerOptions o = ServedWith("ip.pem");
    o.piecesOnly = true;
    o.replyPieces = {"ab", "cd"};
    o.closeAfterReply = true;
    RemoteTlsServer server(o);
    ASSERT_NE(server.port(), 0);
    ASSERT_EQ(Os().socketStartup(), 0);
    tav::SocketHandle s = Os().socketCreate();
    ASSERT_NE(s, tav::kInvalidSocket);
    ASSERT_EQ(Os().socketPrepare(s, 30), 0);
    ASSERT_GE(Os().socketConnect(s, Os().inetAddr("127.0.0.1"),
                                 Os().hostToNetShort(static_cast<uint16_t>(server.port())), 30),
              0);
    std::string ca = Cert("ca.pem");
    tav::TlsParameters p{"", Os().inetAddr("127.0.0.1"), 0, ca.c_str(), "", ""};
    char reason[256] = "";
    ASSERT_EQ(Os().tlsStart(s, &p, reason, sizeof reason), 0) << reason;
    std::string request = RequestFrame('V', "x");
    EXPECT_EQ(Os().socketSend(s, request.data(), static_cast<int>(request.size())),
              static_cast<int>(request.size()));
    std::string got;
    char area[1];  // one byte at a time: a record is handed out in parts
    int n;
    while ((n = Os().socketRecv(s, area, sizeof area)) > 0) got.append(area, 1);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(got, "abcd");
    EXPECT_EQ(Os().socketRecv(s, area, sizeof area), 0);  // and stays closed
    Os().socketClose(s);
    Os().socketCleanup();
    server.Join();
    EXPECT_EQ(server.received(), request);
}

// A server that accepts and never answers the handshake: TAV_Connect gives
// up after the time limit.
TEST_F(Win32TlsTest, HandshakeStalledPastTheTimeLimitFailsTheConnect) {
    SetEnvironmentVariableA("TAV_TIMEOUT_SECONDS", "1");
    TlsEnvironment env(Trusting());
    ConnectionCounter silent;
    auto started = std::chrono::steady_clock::now();
    auto connect = std::async(std::launch::async,
                              [&silent] { return TAV_Connect("127.0.0.1", silent.port()); });
    std::optional<int> connected = Within(connect);
    ASSERT_TRUE(connected) << "TAV_Connect still waiting after " << kGuard.count()
                           << " s with a 1 s limit";
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(*connected, 0);
    EXPECT_EQ(TAV_GetErrorCode(), 1001);
    EXPECT_EQ(tav::State().serverSocket, 0u);
    EXPECT_NE(tav::State().connectFailure.find("ran out of time"), std::string::npos)
        << tav::State().connectFailure;
    EXPECT_LT(took, std::chrono::seconds(15));
    EXPECT_EQ(silent.OpenAfter(1, 30000), 0);
}

// --- Certificates in the system's stores -----------------------------------

std::string ReadWholeFile(const std::string &path) {
    std::string bytes;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return bytes;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) bytes.append(buffer, n);
    fclose(f);
    return bytes;
}

// A certificate added to one of the user's system stores for one test, and
// taken out again after it.
class StoredCertificate {
  public:
    StoredCertificate(const char *storeName, const CERT_CONTEXT *cert)
        : storeName_(storeName), thumbprint_(Thumbprint(cert)) {
        ok_ = !thumbprint_.empty() && AddToUserStore(storeName_, cert);
    }
    ~StoredCertificate() {
        if (!thumbprint_.empty()) RemoveFromUserStore(storeName_, thumbprint_, false);
    }
    StoredCertificate(const StoredCertificate &) = delete;
    StoredCertificate &operator=(const StoredCertificate &) = delete;

    bool ok() const { return ok_; }
    std::string thumbprint() const {
        return thumbprint_.substr(0, 20) + " " + thumbprint_.substr(20);  // blanks are allowed
    }

  private:
    const char *storeName_;
    std::string thumbprint_;
    bool ok_ = false;
};

// The key container an imported certificate's key went to, deleted at the
// end of the test so that runs leave no keys behind in the prefix.
class KeyContainer {
  public:
    explicit KeyContainer(const CERT_CONTEXT *cert) {
        DWORD size = 0;
        if (!CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size)) {
            return;
        }
        info_.resize(size);
        if (!CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, info_.data(),
                                               &size)) {
            info_.clear();
        }
    }
    ~KeyContainer() {
        if (info_.empty()) return;
        auto *info = reinterpret_cast<const CRYPT_KEY_PROV_INFO *>(info_.data());
        HCRYPTPROV gone = 0;
        CryptAcquireContextW(&gone, info->pwszContainerName, info->pwszProvName, info->dwProvType,
                             CRYPT_DELETEKEYSET | (info->dwFlags & CRYPT_MACHINE_KEYSET));
    }
    KeyContainer(const KeyContainer &) = delete;
    KeyContainer &operator=(const KeyContainer &) = delete;

  private:
    std::vector<BYTE> info_;
};

// Trust from the system's store: the test CA, unknown to it at first, is
// trusted while it stands in the user's root store, and only then.
TEST_F(Win32TlsTest, TheSystemStoreTrustsTheCasAddedToIt) {
    const CERT_CONTEXT *ca = CertificateFromPem(Cert("ca.pem"));
    ASSERT_NE(ca, nullptr);
    auto attempt = [](const char *name) {
        SCOPED_TRACE(name);
        tav::ResetStateForTesting();
        TlsEnvironment env(std::map<std::string, std::string>{{"TAV_TLS", "1"}});
        RemoteTlsServer server(ServedWith("ip.pem"));
        EXPECT_NE(server.port(), 0);
        int connected = TAV_Connect("127.0.0.1", server.port());
        const char *hello = connected ? TAV_Init() : nullptr;
        std::string reply = hello ? hello : "";
        std::string why = tav::State().connectFailure;
        TAV_Disconnect();
        server.Join();
        return connected && reply == "OK" ? std::string("connected") : why;
    };
    EXPECT_NE(attempt("before").find("not accepted"), std::string::npos);
    {
        StoredCertificate root("Root", ca);
        ASSERT_TRUE(root.ok());
        EXPECT_EQ(attempt("in the user's root store"), "connected");
    }
    EXPECT_NE(attempt("taken out again").find("not accepted"), std::string::npos);
    CertFreeCertificateContext(ca);
}

// A client certificate named by its thumbprint in the user's personal
// store (imported from a PFX, its key with it): a server that requires one
// from the test CA accepts it, one that requires another CA's refuses it.
TEST_F(Win32TlsTest, AClientCertificateFromTheStore) {
    std::string pfx = ReadWholeFile(Cert("client.pfx"));
    ASSERT_FALSE(pfx.empty());
    CRYPT_DATA_BLOB blob = {static_cast<DWORD>(pfx.size()), reinterpret_cast<BYTE *>(&pfx[0])};
    HCERTSTORE imported = PFXImportCertStore(&blob, L"", CRYPT_USER_KEYSET);
    ASSERT_NE(imported, nullptr) << "PFXImportCertStore: " << GetLastError();
    const CERT_CONTEXT *client = CertEnumCertificatesInStore(imported, nullptr);
    ASSERT_NE(client, nullptr);
    KeyContainer key(client);
    StoredCertificate mine("MY", client);
    CertFreeCertificateContext(client);
    CertCloseStore(imported, 0);
    ASSERT_TRUE(mine.ok());

    struct Case {
        const char *name;
        const char *clientCa;  // the CA the server requires
        bool accepted;
    } cases[] = {
        {"the server requires the test CA's", "ca.pem", true},
        {"the server requires another CA's", "other-ca.pem", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        tav::ResetStateForTesting();
        auto settings = Trusting();
        settings["TAV_TLS_CLIENT_CERT"] = mine.thumbprint();
        TlsEnvironment env(settings);
        TlsServerOptions options = ServedWith("ip.pem");
        options.clientCa = c.clientCa;
        RemoteTlsServer server(options);
        ASSERT_NE(server.port(), 0);
        auto connect = std::async(std::launch::async,
                                  [&server] { return TAV_Connect("127.0.0.1", server.port()); });
        std::optional<int> connected = Within(connect);
        ASSERT_TRUE(connected);
        if (c.accepted) {
            ASSERT_EQ(*connected, 1) << tav::State().connectFailure;
            const char *hello = TAV_Init();
            ASSERT_NE(hello, nullptr);
            EXPECT_STREQ(hello, "OK");
        } else {
            EXPECT_EQ(*connected, 0);
            EXPECT_EQ(TAV_GetErrorCode(), 1001);
            EXPECT_EQ(tav::State().serverSocket, 0u);
        }
        TAV_Disconnect();
        server.Join();
        EXPECT_EQ(server.handshakeDone(), c.accepted) << server.handshakeError();
        EXPECT_EQ(server.received(), c.accepted ? RequestFrame('V', "CODE-1234") : "");
    }
}

}  // namespace
}  // namespace tavtest
