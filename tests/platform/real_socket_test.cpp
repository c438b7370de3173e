// SPDX-License-Identifier: Apache-2.0
// The real socket layer of the platform against a scripted server on
// 127.0.0.1: connect, handshake, framing across real TCP, refusals.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>

#include "core/client_state.h"
#include "core/connection.h"
#include "core/outcome.h"
#include "fake_platform.h"
#include "protocol/exchange.h"
#include "script_server.h"
#include "tav_client.h"
#include "toolkit_script.h"

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace tavtest {
namespace {

// Sets or removes an environment variable for this process.
void SetSetting(const char *name, const char *value) {
#if defined(_WIN32)
    _putenv_s(name, value ? value : "");
#else
    if (value) {
        setenv(name, value, 1);
    } else {
        unsetenv(name);
    }
#endif
}

// The time-limit setting for one test, removed afterwards.
struct TimeLimit {
    explicit TimeLimit(const char *seconds) { SetSetting("TAV_TIMEOUT_SECONDS", seconds); }
    ~TimeLimit() { SetSetting("TAV_TIMEOUT_SECONDS", nullptr); }
};

// Runs a call that may block on a thread, and waits for it at most
// generously long, so that a call that never returns fails the test
// instead of hanging it.
template <typename T>
std::optional<T> Within(std::chrono::seconds guard, std::future<T> &call) {
    if (call.wait_for(guard) != std::future_status::ready) return std::nullopt;
    return call.get();
}

constexpr std::chrono::seconds kGuard{30};

class RealSocketTest : public ::testing::Test {
  protected:
    RealSocketTest() {
        tav::ResetStateForTesting();
        Toolkit::Reset();
#if defined(_WIN32)
        _putenv_s("TAV_ACCESS_CODE", "CODE-1234");
#else
        setenv("TAV_ACCESS_CODE", "CODE-1234", 1);
#endif
    }
    ~RealSocketTest() override {
        TAV_Disconnect();
        tav::ResetStateForTesting();
    }
};

TEST_F(RealSocketTest, ConnectHandshakeAndExchange) {
    const std::string big(70000, 'z');
    ServerStep pieces;
    pieces.pieces = {Frame(big).substr(0, 4), big.substr(0, 1000), big.substr(1000)};
    pieces.pauseMs = 20;
    ScriptServer server({Answer("OK"), pieces, Answer("NEXT")});

    ASSERT_EQ(TAV_Connect("127.0.0.1", server.port()), 1);
    const char *hello = TAV_Init();
    ASSERT_NE(hello, nullptr);
    EXPECT_STREQ(hello, "OK");

    tav::Reply reply = tav::ServerExchange("user", tav::REQ_FETCH);
    ASSERT_TRUE(reply);
    EXPECT_EQ(std::string(reply.text()), big);
    tav::Reply next = tav::ServerExchange("", tav::REQ_FETCH);
    ASSERT_TRUE(next);
    EXPECT_STREQ(next.text(), "NEXT");

    server.Join();
    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0], RequestFrame('V', "CODE-1234"));
    EXPECT_EQ(requests[1], RequestFrame('X', "user"));
    EXPECT_EQ(requests[2], RequestFrame('X', ""));
}

TEST_F(RealSocketTest, ServerClosingMidBodyYieldsWhatArrived) {
    ServerStep half;
    half.pieces = {Frame("ABCDEFGH").substr(0, 8)};
    half.closeAfter = true;
    ScriptServer server({half});
    ASSERT_EQ(TAV_Connect("127.0.0.1", server.port()), 1);
    tav::Reply reply = tav::ServerExchange("u", tav::REQ_FETCH);
    ASSERT_TRUE(reply);
    EXPECT_STREQ(reply.text(), "ABCD");
    // The connection is gone: the next exchange fails without a signal.
    server.Join();
    EXPECT_FALSE(tav::ServerExchange("u", tav::REQ_FETCH));
}

TEST_F(RealSocketTest, TimeLimitSettingFromTheEnvironment) {
    struct Case {
        const char *text;  // null: unset
        int found;
        unsigned long seconds;
    } cases[] = {
        {"30", 1, 30},           {"0", 1, 0},        {"007", 1, 7},
        {"2147483", 1, 2147483}, {"2147484", -1, 0}, {"99999999999999999999", -1, 0},
        {"abc", -1, 0},          {"-5", -1, 0},      {"+5", -1, 0},
        {" 5", -1, 0},           {"5 ", -1, 0},      {"5s", -1, 0},
        {"1.5", -1, 0},          {"", 0, 0},         {nullptr, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text ? c.text : "<unset>");
        TimeLimit limit(c.text);
        unsigned long seconds = 12345;
        EXPECT_EQ(tav::SystemPlatform().timeoutSetting(&seconds), c.found);
        if (c.found == 1) {
            EXPECT_EQ(seconds, c.seconds);
        }
    }
}

// A server that accepts and never answers: the fetch gives up after the
// time limit with its own failure, and closes the connection, which the
// server sees.
TEST_F(RealSocketTest, SilentServerMakesGetCertFailWithinTheTimeLimit) {
    TimeLimit limit("1");
    ServerStep silent;  // reads the request, answers nothing
    ServerStep waits;   // then waits for a request that never comes
    auto server = std::make_unique<ScriptServer>(std::vector<ServerStep>{silent, waits});
    ASSERT_EQ(TAV_Connect("127.0.0.1", server->port()), 1);

    auto start = std::chrono::steady_clock::now();
    std::future<const char *> call = std::async(std::launch::async,
                                                [] { return TAV_GetCert("kim"); });
    std::optional<const char *> folder = Within(kGuard, call);
    if (!folder) {
        server.reset();  // lets the blocked call end
        FAIL() << "TAV_GetCert still waiting after " << kGuard.count() << " s with a 1 s limit";
    }
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    RecordProperty("get_cert_seconds", std::to_string(seconds));
    EXPECT_EQ(*folder, nullptr);
    EXPECT_EQ(TAV_GetErrorCode(), 1103);
    EXPECT_EQ(tav::State().serverSocket, 0u);
    // The server's wait for a second request ends: the connection is closed.
    server->Join();
    ASSERT_EQ(server->Requests().size(), 1u);
    EXPECT_EQ(server->Requests()[0], RequestFrame('X', "kim"));
    // Later calls find no connection.
    EXPECT_EQ(TAV_GetCert("kim"), nullptr);
    EXPECT_EQ(TAV_GetErrorCode(), 1103);
}

// A listener whose queue of finished connections is full drops further
// connection requests, so a connect there never completes: it gives up
// after the time limit and fails as a refused one does.
TEST_F(RealSocketTest, ConnectThatNeverCompletesFailsLikeARefusedOne) {
#if defined(_WIN32)
    using Native = SOCKET;
    auto closeNative = [](Native s) { closesocket(s); };
    WSADATA data;
    WSAStartup(0x0202, &data);
#else
    using Native = int;
    auto closeNative = [](Native s) { close(s); };
#endif
    Native listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    ASSERT_EQ(listen(listener, 0), 0);
    socklen_t len = sizeof sa;
    getsockname(listener, reinterpret_cast<sockaddr *>(&sa), &len);
    // Fill the queue; nothing is ever accepted.
    std::vector<Native> fillers;
    for (int i = 0; i < 3; ++i) {
        Native f = socket(AF_INET, SOCK_STREAM, 0);
#if defined(_WIN32)
        u_long on = 1;
        ioctlsocket(f, FIONBIO, &on);
#else
        fcntl(f, F_SETFL, fcntl(f, F_GETFL) | O_NONBLOCK);
#endif
        connect(f, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
        fillers.push_back(f);
    }

    TimeLimit limit("1");
    int port = ntohs(sa.sin_port);
    std::future<int> call = std::async(std::launch::async,
                                       [port] { return TAV_Connect("127.0.0.1", port); });
    std::optional<int> connected = Within(kGuard, call);
    for (Native f : fillers) closeNative(f);
    closeNative(listener);  // lets a blocked connect end
    ASSERT_TRUE(connected) << "TAV_Connect still waiting after " << kGuard.count()
                           << " s with a 1 s limit";
    EXPECT_EQ(*connected, 0);
    EXPECT_EQ(TAV_GetErrorCode(), 1001);
    EXPECT_EQ(tav::State().serverSocket, 0u);
}

// The library's socket sends small writes at once, so the body of a
// request does not wait for the acknowledgement of its header.
TEST_F(RealSocketTest, PreparedSocketSendsWithoutDelay) {
    ScriptServer server({Answer("OK")});
    TimeLimit limit("5");
    ASSERT_EQ(TAV_Connect("127.0.0.1", server.port()), 1);
#if defined(_WIN32)
    SOCKET native = static_cast<SOCKET>(tav::State().serverSocket);
    BOOL noDelay = FALSE;
    int size = sizeof noDelay;
    ASSERT_EQ(
        getsockopt(native, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<char *>(&noDelay), &size), 0);
    EXPECT_TRUE(noDelay);
#else
    // The POSIX handle is the descriptor plus one.
    int native = static_cast<int>(tav::State().serverSocket - 1);
    int noDelay = 0;
    socklen_t size = sizeof noDelay;
    ASSERT_EQ(getsockopt(native, IPPROTO_TCP, TCP_NODELAY, &noDelay, &size), 0);
    EXPECT_NE(noDelay, 0);
#endif
    ASSERT_NE(TAV_Init(), nullptr);
}

TEST_F(RealSocketTest, NothingListeningGivesConnectErrorAndNoSocket) {
    int port;
    {
        ScriptServer probe({});
        port = probe.port();
    }  // closed: nothing listens there now
    EXPECT_EQ(TAV_Connect("127.0.0.1", port), 0);
    EXPECT_EQ(TAV_GetErrorCode(), 1001);
    EXPECT_EQ(tav::State().serverSocket, 0u);
}

TEST_F(RealSocketTest, HostNamesAreNotLookedUp) {
    ScriptServer server({Answer("OK")});
    EXPECT_EQ(TAV_Connect("localhost", server.port()), 0);
    EXPECT_EQ(TAV_GetErrorCode(), 1001);
}

TEST_F(RealSocketTest, AfterDisconnectGetCertFindsNoConnection) {
    ScriptServer server({Answer("OK")});
    ASSERT_EQ(TAV_Connect("127.0.0.1", server.port()), 1);
    ASSERT_NE(TAV_Init(), nullptr);
    EXPECT_EQ(TAV_Disconnect(), 1);
    EXPECT_EQ(tav::State().serverSocket, 0u);
    EXPECT_FALSE(tav::ServerExchange("user", tav::REQ_FETCH));
}

// A host that connects again and again (retrying while its server
// restarts) keeps one socket open at most.
TEST_F(RealSocketTest, FiftyConnectsAndOneDisconnectLeaveNoConnectionOpen) {
    ConnectionCounter server;
    for (int i = 0; i < 50; ++i) ASSERT_EQ(TAV_Connect("127.0.0.1", server.port()), 1) << i;
    EXPECT_EQ(TAV_Disconnect(), 1);
    // A generous wait for the closes to arrive; it only matters if they
    // never do.
    EXPECT_EQ(server.OpenAfter(50, 20000), 0);
    EXPECT_EQ(server.Accepted(), 50);
}

TEST_F(RealSocketTest, AFailedConnectStillClosesTheOpenConnection) {
    int closedPort;
    {
        ScriptServer probe({});
        closedPort = probe.port();
    }  // nothing listens there now
    ConnectionCounter server;
    ASSERT_EQ(TAV_Connect("127.0.0.1", server.port()), 1);
    EXPECT_EQ(TAV_Connect("127.0.0.1", closedPort), 0);
    EXPECT_EQ(TAV_GetErrorCode(), 1001);
    EXPECT_EQ(server.OpenAfter(1, 20000), 0);
}

#if !defined(_WIN32)
TEST_F(RealSocketTest, NoConnectionNeverTouchesTheHostsStandardInput) {
    // Descriptor 0 is the host's standard input, not "the connection".
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    int savedStdin = dup(0);
    ASSERT_EQ(dup2(pipefd[0], 0), 0);
    ASSERT_EQ(write(pipefd[1], "host data", 9), 9);

    EXPECT_FALSE(tav::ServerExchange("secret", tav::REQ_FETCH));
    EXPECT_EQ(TAV_Disconnect(), 1);

    char buffer[16] = {};
    int flags = fcntl(0, F_GETFL);
    fcntl(0, F_SETFL, flags | O_NONBLOCK);
    EXPECT_EQ(read(0, buffer, sizeof buffer), 9);
    EXPECT_STREQ(buffer, "host data");
    EXPECT_NE(fcntl(0, F_GETFD), -1);  // still open

    dup2(savedStdin, 0);
    close(savedStdin);
    close(pipefd[0]);
    close(pipefd[1]);
}

TEST_F(RealSocketTest, RealSocketOnDescriptorZeroStillWorks) {
    ScriptServer server({Answer("OK")});
    int savedStdin = dup(0);
    close(0);  // the next descriptor the socket layer gets is 0
    ASSERT_EQ(TAV_Connect("127.0.0.1", server.port()), 1);
    const char *hello = TAV_Init();
    ASSERT_NE(hello, nullptr);
    EXPECT_STREQ(hello, "OK");
    TAV_Disconnect();
    dup2(savedStdin, 0);
    close(savedStdin);
}
#endif

}  // namespace
}  // namespace tavtest
