// The real socket layer of the platform against a scripted server on
// 127.0.0.1: connect, handshake, framing across real TCP, refusals.
#include <gtest/gtest.h>

#include <stdlib.h>

#include "core/client_state.h"
#include "core/outcome.h"
#include "fake_platform.h"
#include "protocol/exchange.h"
#include "script_server.h"
#include "tav_client.h"
#include "toolkit_script.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <unistd.h>
#endif

namespace tavtest {
namespace {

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

    tav::Reply reply = tav::Exchange("user", tav::REQ_FETCH);
    ASSERT_TRUE(reply);
    EXPECT_EQ(std::string(reply.text()), big);
    tav::Reply next = tav::Exchange("", tav::REQ_FETCH);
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
    tav::Reply reply = tav::Exchange("u", tav::REQ_FETCH);
    ASSERT_TRUE(reply);
    EXPECT_STREQ(reply.text(), "ABCD");
    // The connection is gone: the next exchange fails without a signal.
    server.Join();
    EXPECT_FALSE(tav::Exchange("u", tav::REQ_FETCH));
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
    EXPECT_FALSE(tav::Exchange("user", tav::REQ_FETCH));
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

    EXPECT_FALSE(tav::Exchange("secret", tav::REQ_FETCH));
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
