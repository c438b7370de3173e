// SPDX-License-Identifier: Apache-2.0
// Framing of one request and its reply, through the fake socket table.
#include <gtest/gtest.h>

#include "core/connection.h"
#include "library_fixture.h"
#include "protocol/exchange.h"

namespace tavtest {
namespace {

// The exchange on the socket the fixture connected (0 when it did not).
tav::Reply Exchange(const char *payload, tav::RequestKind command) {
    return tav::Exchange(tav::State().serverSocket, payload, command);
}

struct ExchangeCase {
    const char *name;
    std::vector<std::string> recv;    // pieces the server delivers
    std::deque<int> sendResults;      // what each send reports
    bool ok;                          // a reply comes back
    std::string text;                 // the reply text up to its first zero
    std::vector<long long> recvAsks;  // the count each recv asked for
    std::string left;                 // bytes left on the connection
};

// A big-endian length field alone.
std::string BE(uint32_t n) {
    std::string f(4, '\0');
    for (int i = 0; i < 4; ++i) f[i] = static_cast<char>((n >> (24 - 8 * i)) & 0xFF);
    return f;
}

class ExchangeTest : public LibraryTest {};

TEST_F(ExchangeTest, RequestFramesGoOutAsHeaderThenBody) {
    struct Case {
        const char *payload;
        tav::RequestKind command;
        std::string header, body;
    } cases[] = {
        {"ABC", tav::REQ_FETCH, std::string("\0\0\0\x04", 4), "XABC"},
        {"", tav::REQ_HELLO, std::string("\0\0\0\x01", 4), "V"},
        {nullptr, tav::REQ_STORE, std::string("\0\0\0\x01", 4), "W"},
        {"\xC8\xAB$F", tav::REQ_STORE, std::string("\0\0\0\x05", 4), "W\xC8\xAB$F"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.body);
        fake.ClearCalls();
        Connected();
        fake.QueueReply("OK");
        ASSERT_TRUE(Exchange(c.payload, c.command));
        auto sends = fake.CallsOf(Op::SocketSend);
        ASSERT_EQ(sends.size(), 2u);
        EXPECT_EQ(std::string(sends[0].bytes.begin(), sends[0].bytes.end()), c.header);
        EXPECT_EQ(std::string(sends[1].bytes.begin(), sends[1].bytes.end()), c.body);
        EXPECT_EQ(sends[0].handle, static_cast<long long>(FakePlatform::kSocket));
    }
}

TEST_F(ExchangeTest, Replies) {
    const std::string body1000(1000, 'b');
    const ExchangeCase cases[] = {
        {"OK", {Frame("OK")}, {}, true, "OK", {4, 2}, ""},
        {"zero length fails", {std::string("\0\0\0\0", 4)}, {}, false, "", {4}, ""},
        {"length in two pieces fails",
         {std::string("\0\0", 2), std::string("\0\x02OK", 4)},
         {},
         false,
         "",
         {4},
         std::string("\0\x02OK", 4)},
        {"body in pieces, second recv asks for the rest",
         {Frame(body1000).substr(0, 4), body1000.substr(0, 600), body1000.substr(600)},
         {},
         true,
         body1000,
         {4, 1000, 400},
         ""},
        {"extra bytes stay on the connection",
         {Frame("OK") + Frame("NEXT")},
         {},
         true,
         "OK",
         {4, 2},
         Frame("NEXT")},
        {"close after half the body",
         {Frame("ABCDEFGH").substr(0, 8)},
         {},
         true,
         "ABCD",
         {4, 8, 4},
         ""},
        {"zero byte inside the body ends the text",
         {Frame(std::string("OK\0junk", 7))},
         {},
         true,
         "OK",
         {4, 7},
         ""},
        {"short header send fails", {Frame("OK")}, {3}, false, "", {}, Frame("OK")},
        {"send error fails", {Frame("OK")}, {-1}, false, "", {}, Frame("OK")},
        {"short body send fails", {Frame("OK")}, {4, 1}, false, "", {}, Frame("OK")},
        {"closed before the header", {}, {}, false, "", {4}, ""},
        {"three header bytes then close", {std::string("\0\0\0", 3)}, {}, false, "", {4}, ""},
        {"just over 16 MiB is refused",
         {BE(tav::kMaxReplyLength + 1) + "tail"},
         {},
         false,
         "",
         {4},
         "tail"},
        {"huge length is refused", {std::string("\xFF\xFF\xFF\xFF", 4)}, {}, false, "", {4}, ""},
    };
    for (const ExchangeCase &c : cases) {
        SCOPED_TRACE(c.name);
        fake.ClearCalls();
        fake.recvPieces_.clear();
        Connected();
        fake.QueueRecvPieces(c.recv);
        fake.sendResults = c.sendResults;
        tav::Reply reply = Exchange("ABC", tav::REQ_FETCH);
        EXPECT_EQ(static_cast<bool>(reply), c.ok);
        if (c.ok && reply) {
            EXPECT_EQ(std::string(reply.text()), c.text);
        }
        std::vector<long long> asks;
        for (const auto &r : fake.CallsOf(Op::SocketRecv)) asks.push_back(r.count);
        EXPECT_EQ(asks, c.recvAsks);
        EXPECT_EQ(fake.RecvLeft(), c.left);
    }
}

TEST_F(ExchangeTest, PausesOneHundredMillisecondsBetweenLengthAndBody) {
    Connected();
    fake.QueueReply("OK");
    ASSERT_TRUE(Exchange("", tav::REQ_HELLO));
    auto seq = fake.OpSequence();
    auto pause = std::find(seq.begin(), seq.end(), "pause");
    ASSERT_NE(pause, seq.end());
    EXPECT_EQ(fake.CallsOf(Op::Pause)[0].count, 100);
    // recv (length), ntohl, pause, recv (body)
    EXPECT_EQ(*(pause + 1), "socketRecv");
    EXPECT_EQ(*(pause - 1), "netToHostLong");
}

TEST_F(ExchangeTest, ReplyBufferIsZeroTerminatedAfterTheBody) {
    Connected();
    fake.QueueReply("ABC");
    tav::Reply reply = Exchange("", tav::REQ_HELLO);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply.length(), 3u);
    EXPECT_EQ(reply.text()[3], '\0');
}

TEST_F(ExchangeTest, WithoutAConnectionNothingIsReceived) {
    // serverSocket 0: the send fails and the exchange yields no reply.
    fake.QueueReply("OK");
    EXPECT_FALSE(Exchange("ABC", tav::REQ_FETCH));
    EXPECT_EQ(fake.CountOf(Op::SocketRecv), 0);
}

TEST_F(ExchangeTest, ErrorInsideTheBodyFailsTheExchange) {
    Connected();
    fake.QueueRecv(Frame("ABCDEF").substr(0, 7));
    fake.recvAfterEnd = -1;
    EXPECT_FALSE(Exchange("", tav::REQ_HELLO));
}

// A wait that runs out, wherever it happens, makes the exchange say so and
// leave the socket to its caller; the exchange on serverSocket then closes
// the connection.  Any other failure at the same point leaves the
// connection as it is.
TEST_F(ExchangeTest, WaitThatRunsOutClosesTheConnection) {
    const int kOut = tav::kSocketTimedOut;
    struct Case {
        const char *name;
        std::deque<int> sendResults;
        bool recvTimesOut;         // a timeout marker before the first piece
        std::string beforeMarker;  // what arrives in time
        int recvAfterEnd;
        bool closes;
    } cases[] = {
        {"header send runs out", {kOut}, false, "", 0, true},
        {"body send runs out", {4, kOut}, false, "", 0, true},
        {"length field runs out", {}, true, "", 0, true},
        {"body runs out", {}, true, Frame("ABCDEF").substr(0, 7), 0, true},
        {"header send fails otherwise", {-1}, false, "", 0, false},
        {"body send fails otherwise", {4, -1}, false, "", 0, false},
        {"length field fails otherwise", {}, false, "", -1, false},
        {"body fails otherwise", {}, false, Frame("ABCDEF").substr(0, 7), -1, false},
    };
    auto arrange = [this](const Case &c) {
        fake.ClearCalls();
        fake.recvPieces_.clear();
        Connected();
        fake.sendResults = c.sendResults;
        fake.recvAfterEnd = c.recvAfterEnd;
        if (!c.beforeMarker.empty()) fake.QueueRecv(c.beforeMarker);
        if (c.recvTimesOut) fake.QueueRecvTimeout();
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        arrange(c);
        tav::Reply reply = Exchange("ABC", tav::REQ_FETCH);
        EXPECT_FALSE(reply);
        EXPECT_EQ(reply.timedOut(), c.closes);
        EXPECT_EQ(fake.CountOf(Op::SocketClose), 0);
        EXPECT_EQ(tav::State().serverSocket, FakePlatform::kSocket);

        arrange(c);
        EXPECT_FALSE(tav::ServerExchange("ABC", tav::REQ_FETCH));
        if (c.closes) {
            EXPECT_EQ(tav::State().serverSocket, 0u);
            auto closes = fake.CallsOf(Op::SocketClose);
            ASSERT_EQ(closes.size(), 1u);
            EXPECT_EQ(closes[0].handle, static_cast<long long>(FakePlatform::kSocket));
        } else {
            EXPECT_EQ(tav::State().serverSocket, FakePlatform::kSocket);
            EXPECT_EQ(fake.CountOf(Op::SocketClose), 0);
        }
    }
    fake.recvAfterEnd = 0;
}

// The reply that comes after the wait ran out stays unread: the next
// exchange finds no connection instead of taking it for its own answer.
TEST_F(ExchangeTest, LateReplyIsNeverTakenForTheNextOne) {
    Connected();
    fake.QueueRecvTimeout();
    fake.QueueReply("LATE");
    fake.QueueReply("NEXT");
    EXPECT_FALSE(tav::ServerExchange("first", tav::REQ_FETCH));
    fake.ClearCalls();
    EXPECT_FALSE(tav::ServerExchange("second", tav::REQ_FETCH));
    EXPECT_EQ(fake.CountOf(Op::SocketRecv), 0);
    for (const auto &send : fake.CallsOf(Op::SocketSend)) EXPECT_EQ(send.handle, 0);
    EXPECT_EQ(fake.RecvLeft(), Frame("LATE") + Frame("NEXT"));
}

TEST_F(ExchangeTest, WholeTextComparison) {
    struct Case {
        std::string body;
        bool isOk;
    } cases[] = {
        {"OK", true},    {std::string("OK\0xyz", 6), true},
        {"OK ", false},  {"ok", false},
        {"OK\n", false}, {"O", false},
        {" OK", false},  {"NO", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.body);
        fake.recvPieces_.clear();
        Connected();
        fake.QueueReply(c.body);
        tav::Reply reply = Exchange("", tav::REQ_HELLO);
        ASSERT_TRUE(reply);
        EXPECT_EQ(tav::ReplyIs(reply, "OK"), c.isOk);
    }
}

}  // namespace
}  // namespace tavtest
