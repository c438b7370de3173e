// SPDX-License-Identifier: Apache-2.0
// Transport security through the fake platform: the settings and what a
// malformed one does, the handshake's place in TAV_Connect, and a secure
// connection the server refuses at the first read.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "core/tls_settings.h"
#include "library_fixture.h"

namespace tavtest {
namespace {

using tav::TlsSettingName;

class TlsConnectionTest : public LibraryTest {
  protected:
    // A connection attempt that failed before or in the handshake: 0, the
    // code (ERR_CONNECT; ERR_HANDSHAKE, a configuration error as a missing
    // access code is, for a malformed setting), no connection, the socket
    // closed and nothing sent.
    void ExpectFailedAttempt(int result, int code = 1001) {
        EXPECT_EQ(result, 0);
        EXPECT_EQ(Code(), code);
        EXPECT_EQ(Message(), Own(code));
        EXPECT_EQ(tav::State().serverSocket, 0u);
        EXPECT_EQ(fake.CountOf(Op::SocketSend), 0);
        EXPECT_EQ(fake.CountOf(Op::SocketRecv), 0);
        ASSERT_EQ(fake.CountOf(Op::SocketClose), 1);
        EXPECT_EQ(fake.CallsOf(Op::SocketClose)[0].handle,
                  static_cast<long long>(FakePlatform::kSocket));
        EXPECT_FALSE(tav::State().connectFailure.empty());
        // The reason goes to the host's diagnostic hook, once.
        auto told = fake.CallsOf(Op::Diagnostic);
        ASSERT_EQ(told.size(), 1u);
        EXPECT_EQ(told[0].path, tav::State().connectFailure);
    }
};

const char kCa[] = "/etc/tav/site-ca.pem";
// A client certificate as this platform names it: a thumbprint in the
// store on Windows, a PEM certificate and key file elsewhere.
#if defined(_WIN32)
const char kClientCert[] = "0123456789abcdef0123456789abcdef01234567";
const char kClientKey[] = "";
#else
const char kClientCert[] = "/etc/tav/client.pem";
const char kClientKey[] = "/etc/tav/client.key";
#endif

TEST_F(TlsConnectionTest, SettingsDecideWhetherAndHowTheConnectionIsSecured) {
    using tav::TLS_SETTING_CA_FILE;
    using tav::TLS_SETTING_CLIENT_CERT;
    using tav::TLS_SETTING_CLIENT_KEY;
    using tav::TLS_SETTING_ON;
    using tav::TLS_SETTING_SERVER_NAME;
    struct Case {
        const char *name;
        std::map<TlsSettingName, std::string> settings;
        std::set<TlsSettingName> unreadable;
        enum { Plain, Secured, Malformed } expect;
        const char *blamed = "";  // Malformed: the setting the reason names
        std::string serverName = "";
    } cases[] = {
        {"nothing set", {}, {}, Case::Plain},
        {"off", {{TLS_SETTING_ON, "0"}}, {}, Case::Plain},
        {"set to nothing", {{TLS_SETTING_ON, ""}}, {}, Case::Plain},
        // Off means off: the other settings are not even read.
        {"off ignores the others",
         {{TLS_SETTING_ON, "0"}, {TLS_SETTING_SERVER_NAME, "not a name!"}},
         {TLS_SETTING_CA_FILE},
         Case::Plain},
        {"on, the address checked", {{TLS_SETTING_ON, "1"}}, {}, Case::Secured},
        {"on, a host name",
         {{TLS_SETTING_ON, "1"}, {TLS_SETTING_SERVER_NAME, "tav-1.example.org"}},
         {},
         Case::Secured,
         "",
         "tav-1.example.org"},
        {"on, a one-label name",
         {{TLS_SETTING_ON, "1"}, {TLS_SETTING_SERVER_NAME, "localhost"}},
         {},
         Case::Secured,
         "",
         "localhost"},
        {"on, a site CA and a client certificate",
         {{TLS_SETTING_ON, "1"},
          {TLS_SETTING_CA_FILE, kCa},
          {TLS_SETTING_CLIENT_CERT, kClientCert},
          {TLS_SETTING_CLIENT_KEY, kClientKey}},
         {},
         Case::Secured},
        {"yes", {{TLS_SETTING_ON, "yes"}}, {}, Case::Malformed, "TAV_TLS"},
        {"true", {{TLS_SETTING_ON, "true"}}, {}, Case::Malformed, "TAV_TLS"},
        {"2", {{TLS_SETTING_ON, "2"}}, {}, Case::Malformed, "TAV_TLS"},
        {"01", {{TLS_SETTING_ON, "01"}}, {}, Case::Malformed, "TAV_TLS"},
        {"1 and a blank", {{TLS_SETTING_ON, "1 "}}, {}, Case::Malformed, "TAV_TLS"},
        {"unreadable", {}, {TLS_SETTING_ON}, Case::Malformed, "TAV_TLS"},
        {"an address as the name",
         {{TLS_SETTING_ON, "1"}, {TLS_SETTING_SERVER_NAME, "10.0.0.5"}},
         {},
         Case::Malformed,
         "TAV_TLS_SERVER_NAME"},
        {"an empty label",
         {{TLS_SETTING_ON, "1"}, {TLS_SETTING_SERVER_NAME, "tav..example.org"}},
         {},
         Case::Malformed,
         "TAV_TLS_SERVER_NAME"},
        {"a trailing dot",
         {{TLS_SETTING_ON, "1"}, {TLS_SETTING_SERVER_NAME, "tav.example.org."}},
         {},
         Case::Malformed,
         "TAV_TLS_SERVER_NAME"},
        {"a leading hyphen",
         {{TLS_SETTING_ON, "1"}, {TLS_SETTING_SERVER_NAME, "-tav.example.org"}},
         {},
         Case::Malformed,
         "TAV_TLS_SERVER_NAME"},
        {"a wildcard",
         {{TLS_SETTING_ON, "1"}, {TLS_SETTING_SERVER_NAME, "*.example.org"}},
         {},
         Case::Malformed,
         "TAV_TLS_SERVER_NAME"},
        {"an underscore",
         {{TLS_SETTING_ON, "1"}, {TLS_SETTING_SERVER_NAME, "tav_1.example.org"}},
         {},
         Case::Malformed,
         "TAV_TLS_SERVER_NAME"},
        {"a label of 64",
         {{TLS_SETTING_ON, "1"}, {TLS_SETTING_SERVER_NAME, std::string(64, 'a') + ".org"}},
         {},
         Case::Malformed,
         "TAV_TLS_SERVER_NAME"},
        {"a name unreadable",
         {{TLS_SETTING_ON, "1"}},
         {TLS_SETTING_SERVER_NAME},
         Case::Malformed,
         "TAV_TLS_SERVER_NAME"},
        {"a CA file with a line feed",
         {{TLS_SETTING_ON, "1"}, {TLS_SETTING_CA_FILE, "/etc/ca.pem\n"}},
         {},
         Case::Malformed,
         "TAV_TLS_CA_FILE"},
        {"a certificate without its key",
         {{TLS_SETTING_ON, "1"}, {TLS_SETTING_CLIENT_CERT, "/etc/tav/client.pem"}},
         {},
         Case::Malformed,
         "TAV_TLS_CLIENT_CERT"},
        {"a key without its certificate",
         {{TLS_SETTING_ON, "1"}, {TLS_SETTING_CLIENT_KEY, "/etc/tav/client.key"}},
         {},
         Case::Malformed,
         "TAV_TLS_CLIENT_KEY"},
        {"a key file unreadable",
         {{TLS_SETTING_ON, "1"}, {TLS_SETTING_CLIENT_CERT, "/etc/tav/client.pem"}},
         {TLS_SETTING_CLIENT_KEY},
         Case::Malformed,
         "TAV_TLS_CLIENT_KEY"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        NextCase();
        fake.tlsSettings = c.settings;
        fake.tlsUnreadable = c.unreadable;
        int result = TAV_Connect("10.1.2.3", 7001);
        switch (c.expect) {
        case Case::Plain:
            EXPECT_EQ(result, 1);
            EXPECT_EQ(fake.CountOf(Op::TlsStart), 0);
            EXPECT_EQ(fake.CountOf(Op::Diagnostic), 0);
            EXPECT_EQ(fake.CountOf(Op::TlsSetting), 1);  // TAV_TLS only
            EXPECT_EQ(TAV_GetErrorMsg(), nullptr);
            break;
        case Case::Secured: {
            EXPECT_EQ(result, 1);
            EXPECT_EQ(tav::State().serverSocket, FakePlatform::kSocket);
            auto starts = fake.CallsOf(Op::TlsStart);
            ASSERT_EQ(starts.size(), 1u);
            EXPECT_EQ(starts[0].serverName, c.serverName);
            EXPECT_EQ(starts[0].address, tav::SystemPlatform().inetAddr("10.1.2.3"));
            EXPECT_EQ(starts[0].port, tav::SystemPlatform().hostToNetShort(7001));
            auto setting = [&c](TlsSettingName n) {
                auto it = c.settings.find(n);
                return it == c.settings.end() ? std::string() : it->second;
            };
            EXPECT_EQ(starts[0].caFile, setting(TLS_SETTING_CA_FILE));
            EXPECT_EQ(starts[0].clientCert, setting(TLS_SETTING_CLIENT_CERT));
            EXPECT_EQ(starts[0].clientKey, setting(TLS_SETTING_CLIENT_KEY));
            // The handshake comes after the connect, on the connected socket.
            auto ops = fake.OpSequence();
            ASSERT_GE(ops.size(), 2u);
            EXPECT_EQ(ops[ops.size() - 2], "socketConnect");
            EXPECT_EQ(ops.back(), "tlsStart");
            EXPECT_EQ(TAV_GetErrorMsg(), nullptr);
            break;
        }
        case Case::Malformed:
            // The access code's configuration error, not a refused connection.
            ExpectFailedAttempt(result, 1111);
            // Never off, never on the wire: no connect at all.
            EXPECT_EQ(fake.CountOf(Op::SocketConnect), 0);
            EXPECT_EQ(fake.CountOf(Op::TlsStart), 0);
            EXPECT_NE(tav::State().connectFailure.find(c.blamed), std::string::npos)
                << tav::State().connectFailure;
            break;
        }
    }
}

TEST_F(TlsConnectionTest, AFailedHandshakeIsAFailedConnectionAttemptWithItsReason) {
    fake.tlsSettings = {{tav::TLS_SETTING_ON, "1"}};
    fake.tlsFails = true;
    fake.tlsFailureReason = "the server's certificate is not accepted: certificate has expired";
    ExpectFailedAttempt(TAV_Connect("127.0.0.1", 7001));
    EXPECT_EQ(fake.CountOf(Op::TlsStart), 1);
    EXPECT_NE(tav::State().connectFailure.find("certificate has expired"), std::string::npos);
    // Later calls find no connection, as after a refused connect.
    fake.QueueReply("OK");
    EXPECT_EQ(TAV_Init(), nullptr);
    EXPECT_EQ(Code(), 1111);
    EXPECT_EQ(fake.CountOf(Op::SocketRecv), 0);
}

// With TLS off a failed attempt is kept as ever and told to no hook: not
// one platform call differs from a library without TLS.
TEST_F(TlsConnectionTest, APlainAttemptThatFailsTellsTheHookNothing) {
    fake.connectRefused = true;
    EXPECT_EQ(TAV_Connect("127.0.0.1", 7001), 0);
    EXPECT_EQ(Code(), 1001);
    EXPECT_FALSE(tav::State().connectFailure.empty());
    EXPECT_EQ(fake.CountOf(Op::Diagnostic), 0);
}

TEST_F(TlsConnectionTest, SecuredConnectionCarriesTheSameFramesAsAPlainOne) {
    fake.tlsSettings = {{tav::TLS_SETTING_ON, "1"}};
    ASSERT_EQ(TAV_Connect("127.0.0.1", 7001), 1);
    fake.ClearCalls();
    fake.QueueReply("OK");
    const char *reply = TAV_Init();
    ASSERT_NE(reply, nullptr);
    EXPECT_STREQ(reply, "OK");
    auto sends = fake.CallsOf(Op::SocketSend);
    ASSERT_EQ(sends.size(), 2u);
    std::string frame = RequestFrame(0x56, "ABCDEFGHI");
    EXPECT_EQ(std::string(sends[0].bytes.begin(), sends[0].bytes.end()), frame.substr(0, 4));
    EXPECT_EQ(std::string(sends[1].bytes.begin(), sends[1].bytes.end()), frame.substr(4));
    EXPECT_EQ(fake.CountOf(Op::Pause), 1);
}

// TLS 1.3: a server that wants a client certificate (or refuses the one
// given) says so at the client's first read.  TAV_Init then fails as the
// connection attempt would have, not as a broken reply.
TEST_F(TlsConnectionTest, ARefusalAtTheFirstReadFailsLikeARefusedHandshake) {
    struct Case {
        const char *name;
        bool atSend;  // the refusal shows at the second send instead
    } cases[] = {{"at the first receive", false}, {"at a send", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        NextCase();
        fake.tlsSettings = {{tav::TLS_SETTING_ON, "1"}};
        ASSERT_EQ(TAV_Connect("127.0.0.1", 7001), 1);
        if (c.atSend) {
            fake.sendResults = {4, tav::kSocketRefused};
        } else {
            fake.QueueRecvRefused();
        }
        fake.QueueReply("OK");  // never read
        fake.ClearCalls();
        EXPECT_EQ(TAV_Init(), nullptr);
        EXPECT_EQ(Code(), 1001);
        EXPECT_EQ(Message(), Own(1001));
        EXPECT_EQ(tav::State().serverSocket, 0u);
        EXPECT_EQ(fake.CountOf(Op::SocketClose), 1);
        EXPECT_EQ(fake.CountOf(Op::Pause), 0);
        EXPECT_NE(tav::State().connectFailure.find("refused"), std::string::npos);
        auto told = fake.CallsOf(Op::Diagnostic);
        ASSERT_EQ(told.size(), 1u);
        EXPECT_EQ(told[0].path, tav::State().connectFailure);
        // The connection is gone: the next call finds none.
        EXPECT_EQ(TAV_GetCert("kim"), nullptr);
        EXPECT_EQ(Code(), 1103);
        EXPECT_EQ(fake.RecvLeft(), Frame("OK"));
        fake.sendResults.clear();
    }
}

TEST(TlsSettingsText, ThumbprintIsFortyHexDigitsWithBlanksBetween) {
    struct Case {
        const char *text;
        bool valid;
    } cases[] = {
        {"0123456789abcdef0123456789ABCDEF01234567", true},
        {"01 23 45 67 89 ab cd ef 01 23 45 67 89 ab cd ef 01 23 45 67", true},
        {"0123456789abcdef0123456789ABCDEF0123456", false},    // 39
        {"0123456789abcdef0123456789ABCDEF012345678", false},  // 41
        {"0123456789abcdef0123456789ABCDEF0123456g", false},
        {" 0123456789abcdef0123456789ABCDEF01234567", false},
        {"0123456789abcdef0123456789ABCDEF01234567 ", false},
        {"01:23:45:67:89:ab:cd:ef:01:23:45:67:89:ab:cd:ef:01:23:45:67", false},
        {"", false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(tav::IsThumbprint(c.text), c.valid) << c.text;
    }
    EXPECT_FALSE(tav::IsThumbprint(nullptr));
}

}  // namespace
}  // namespace tavtest
