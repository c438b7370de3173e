// SPDX-License-Identifier: Apache-2.0
// TAV_Connect, TAV_Init and TAV_Disconnect through the fake platform and
// the scripted toolkit.
#include <gtest/gtest.h>

#include "library_fixture.h"
#include "core/library_load.h"
#include "protocol/exchange.h"

namespace tavtest {
namespace {

// Follows a connection through its life by way of the exported calls. TAV_Connect starts the
// socket layer and stores a socket in tav::State().serverSocket, TAV_Init prepares the toolkit
// context and exchanges the access code for a reply over that socket, and TAV_Disconnect releases
// everything and sets the handle to 0. Tests script the fake platform and toolkit first, then
// compare the recorded calls, the stored handle and the outcome. Connected() puts a socket in
// place without recorded platform calls, which lets a test look at the later steps alone.
class ConnectionTest : public LibraryTest {};

TEST_F(ConnectionTest, ConnectSucceeds) {
    EXPECT_EQ(TAV_Connect("127.0.0.1", 7001), 1);
    EXPECT_EQ(tav::State().serverSocket, FakePlatform::kSocket);
    auto c = fake.CallsOf(Op::SocketConnect);
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].address, tav::SystemPlatform().inetAddr("127.0.0.1"));
    EXPECT_EQ(c[0].port, tav::SystemPlatform().hostToNetShort(7001));
    EXPECT_EQ(fake.OpSequence(),
              (std::vector<std::string>{"socketStartup", "socketCreate", "timeoutSetting",
                                        "hostToNetShort", "inetAddr", "tlsSetting", "socketPrepare",
                                        "socketConnect"}));
    // Success records nothing.
    EXPECT_EQ(TAV_GetErrorMsg(), nullptr);
}

TEST_F(ConnectionTest, PortTakesTheLowSixteenBits) {
    // 0x7A0001BB keeps only 0x01BB, which is 256 + 187 = 443; the upper half is dropped without an
    // error.
    EXPECT_EQ(TAV_Connect("10.0.0.1", 0x7A0001BB), 1);
    EXPECT_EQ(fake.CallsOf(Op::SocketConnect)[0].port, tav::SystemPlatform().hostToNetShort(443));
}

TEST_F(ConnectionTest, ConnectFailures) {
    struct Case {
        const char *name;
        // Used only if neither refused nor timesOut is set. Those cases carry LocalNow as a filler
        // that is never made to fail.
        Op failing;
        bool refused;
        const char *address;
        int code;
        tav::SocketHandle socketAfter;
        std::vector<long long> closed;  // the handles closed, in order
        bool timesOut = false;
    } cases[] = {
        // The connection that was open stays open and reachable.
        {"socket layer does not start", Op::SocketStartup, false, "127.0.0.1", 1002, 0x77, {}},
        // It is closed before the new socket would replace it.
        {"no socket", Op::SocketCreate, false, "127.0.0.1", 1003, tav::kInvalidSocket, {0x77}},
        {"refused",
         Op::LocalNow,
         true,
         "127.0.0.1",
         1001,
         0,
         {0x77, static_cast<long long>(FakePlatform::kSocket)}},
        {"time limit cannot be set",
         Op::SocketPrepare,
         false,
         "127.0.0.1",
         1001,
         0,
         {0x77, static_cast<long long>(FakePlatform::kSocket)}},
        {"connect runs out of time",
         Op::LocalNow,
         false,
         "127.0.0.1",
         1001,
         0,
         {0x77, static_cast<long long>(FakePlatform::kSocket)},
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        NextCase();
        // A value that differs from kSocket, so the list of closes tells the old connection from
        // the new socket.
        tav::State().serverSocket = 0x77;  // whatever was there before
        fake.connectRefused = c.refused;
        fake.connectTimesOut = c.timesOut;
        // Fails the next call of the operation only. A refusal or timeout is set by its flag
        // instead, because there the connect itself has to run.
        if (!c.refused && !c.timesOut) fake.FailOp(c.failing, 1);
        EXPECT_EQ(TAV_Connect(c.address, 7001), 0);
        EXPECT_EQ(Code(), c.code);
        EXPECT_EQ(Message(), Own(c.code));
        // Three end states: 0x77 if the old connection was never touched, kInvalidSocket if
        // creation failed, and 0 if the new socket was created and closed again.
        EXPECT_EQ(tav::State().serverSocket, c.socketAfter);
        std::vector<long long> closed;
        for (const auto &call : fake.CallsOf(Op::SocketClose)) closed.push_back(call.handle);
        // Compares count and order: the old socket goes first, then the new one that could not be
        // used. A missing entry would be a leaked socket.
        EXPECT_EQ(closed, c.closed);
        fake.connectRefused = false;
        fake.connectTimesOut = false;
    }
}

TEST_F(ConnectionTest, TimeLimitComesFromTheSettingAtEachConnect) {
    struct Case {
        const char *name;
        // 1 stands for a setting that was found, 0 for none and -1 for one that is invalid.
        int found;
        unsigned long seconds;
        bool settingFails;
        // Seconds that must reach the socket. A value beyond the longest falls back to 60 and is
        // not cut down to the maximum.
        long long limit;
    } cases[] = {
        {"none configured: one minute", 0, 0, false, 60},
        {"configured", 1, 5, false, 5},
        {"zero waits for ever", 1, 0, false, 0},
        {"the longest", 1, tav::kMaxTimeoutSeconds, false, tav::kMaxTimeoutSeconds},
        {"invalid: one minute", -1, 0, false, 60},
        {"beyond the longest: one minute", 1, tav::kMaxTimeoutSeconds + 1, false, 60},
        {"setting unreadable: one minute", 1, 5, true, 60},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        NextCase();
        fake.timeoutFound = c.found;
        fake.timeoutSeconds = c.seconds;
        if (c.settingFails) fake.FailOp(Op::TimeoutSetting, 1);
        // An unusable setting never stops the connect, it only changes the limit.
        ASSERT_EQ(TAV_Connect("127.0.0.1", 7001), 1);
        // Read once per connect and not remembered, so a changed setting takes effect with the
        // next connect.
        EXPECT_EQ(fake.CountOf(Op::TimeoutSetting), 1);
        auto prepare = fake.CallsOf(Op::SocketPrepare);
        ASSERT_EQ(prepare.size(), 1u);
        EXPECT_EQ(prepare[0].handle, static_cast<long long>(FakePlatform::kSocket));
        EXPECT_EQ(prepare[0].count, c.limit);
        // The connect gets the same limit as the preparation. If the two differed, one phase would
        // wait longer than configured.
        EXPECT_EQ(fake.CallsOf(Op::SocketConnect)[0].count, c.limit);
    }
    fake.timeoutFound = 0;
}

TEST_F(ConnectionTest, AddressesThatAreNotDottedLookNothingUp) {
    // The real inet_addr answers INADDR_NONE for these; connecting there
    // fails in the fake as it does on the network.
    for (const char *address : {"localhost", "", static_cast<const char *>(nullptr)}) {
        SCOPED_TRACE(address ? address : "<null>");
        NextCase();
        // Set after NextCase() and run ahead of the platform call, so the flag it sets already
        // applies to the connect being made.
        fake.beforeCall = [this](const PlatformCall &call) {
            // Only the address 0xFFFFFFFF is refused. If an address had been looked up or
            // replaced, the connect would succeed and the check for 0 below would fail.
            if (call.op == Op::SocketConnect) fake.connectRefused = call.address == 0xFFFFFFFFu;
        };
        EXPECT_EQ(TAV_Connect(address, 7001), 0);
        EXPECT_EQ(Code(), 1001);
        // A null address is passed on as an empty text, so the conversion never gets a null
        // pointer.
        EXPECT_EQ(fake.CallsOf(Op::InetAddr)[0].path, address ? address : "");
        EXPECT_EQ(tav::State().serverSocket, 0u);
    }
    // The hook captures this test object and must not stay behind once the loop is done.
    fake.beforeCall = nullptr;
}

TEST_F(ConnectionTest, InitHandshakeAccepted) {
    Connected();
    fake.QueueReply("OK");
    const char *reply = TAV_Init();
    ASSERT_NE(reply, nullptr);
    EXPECT_STREQ(reply, "OK");
    EXPECT_EQ(TAV_GetErrorMsg(), nullptr);
    auto sends = fake.CallsOf(Op::SocketSend);
    ASSERT_EQ(sends.size(), 2u);
    // The second send is the body: V followed by the nine characters of the access code, with no
    // separator.
    EXPECT_EQ(std::string(sends[1].bytes.begin(), sends[1].bytes.end()), "VABCDEFGHI");
    auto init = Toolkit::CallsOf(SK_INIT_CONTEXT);
    ASSERT_EQ(init.size(), 1u);
    // The toolkit gets the address of the context in the shared state, not of a copy, so later
    // toolkit calls can work on the same one.
    EXPECT_EQ(init[0].contextPointer, &tav::State().toolkitContext);
    EXPECT_EQ(init[0].args[0], 0);
    EXPECT_EQ(init[0].args[1], 0);
}

TEST_F(ConnectionTest, InitZeroesTheContextFirst) {
    // Stale bytes as an earlier use might leave them; one that survives fails the check over the
    // full size.
    memset(&tav::State().toolkitContext, 0xAB, sizeof(ToolkitContext));
    Connected();
    fake.QueueReply("OK");
    ASSERT_NE(TAV_Init(), nullptr);
    const unsigned char *b = tav::State().toolkitContext.bytes;
    EXPECT_TRUE(std::all_of(b, b + sizeof(ToolkitContext), [](unsigned char x) { return x == 0; }));
}

TEST_F(ConnectionTest, InitRefusals) {
    struct Case {
        const char *name;
        std::vector<std::string> recv;
        // A refusal still returns the server's text, so a result that is not null does not mean
        // success. The host has to look at the outcome as well.
        const char *expected;  // null: no result
    } cases[] = {
        {"NO", {Frame("NO")}, "NO"},
        {"OK with a trailing blank", {Frame("OK ")}, "OK "},
        {"lower case", {Frame("ok")}, "ok"},
        {"no reply", {}, nullptr},
        {"zero length", {std::string("\0\0\0\0", 4)}, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        NextCase();
        Connected();
        fake.QueueRecvPieces(c.recv);
        const char *reply = TAV_Init();
        if (c.expected) {
            ASSERT_NE(reply, nullptr);
            // The text comes back as received: "OK " keeps its blank, and that blank is enough to
            // make it a refusal.
            EXPECT_STREQ(reply, c.expected);
        } else {
            EXPECT_EQ(reply, nullptr);
        }
        EXPECT_EQ(Code(), 1111);
        EXPECT_EQ(Message(), Own(1111));
    }
}

TEST_F(ConnectionTest, InitWithoutConnectionFailsWithHandshakeError) {
    EXPECT_EQ(TAV_Init(), nullptr);
    // The missing connection surfaces as the handshake's 1111 and not as the connect code 1001.
    EXPECT_EQ(Code(), 1111);
}

TEST_F(ConnectionTest, ToolkitFailureComesFirstAndSendsNothing) {
    Connected();
    Toolkit::FailNext(SK_INIT_CONTEXT, 44, "no context");
    EXPECT_EQ(TAV_Init(), nullptr);
    EXPECT_EQ(Code(), 44);
    EXPECT_EQ(Message(), "no context");
    EXPECT_EQ(fake.CountOf(Op::SocketSend), 0);
    // The access code is not even fetched before the toolkit context stands, so a failure here
    // leaves it unread.
    EXPECT_EQ(fake.CountOf(Op::AccessCode), 0);
    // After a toolkit failure the message is asked for first and the code second.
    EXPECT_EQ(Toolkit::Sequence(),
              (std::vector<std::string>{"InitContextApp", "GetLastErrorMsg", "GetLastErrorCode"}));
}

TEST_F(ConnectionTest, AccessCodeMustBeNinePrintableCharacters) {
    // No code, wrong lengths of 0, 8 and 10, then nine characters with one bad byte: tab, 0xC8,
    // and 0x7F just past the tilde. The literals are split because a hex escape would otherwise
    // swallow the F that follows.
    const std::optional<std::string> bad[] = {
        std::nullopt,
        std::string(""),
        std::string("ABCDEFGH"),
        std::string("ABCDEFGHIJ"),
        std::string("ABCD\tFGHI"),
        std::string("ABCD\xC8"
                    "FGHI"),
        std::string("ABCD\x7F"
                    "FGHI"),
    };
    for (const auto &code : bad) {
        SCOPED_TRACE(code ? *code : "<none>");
        NextCase();
        Connected();
        fake.accessCode = code;
        EXPECT_EQ(TAV_Init(), nullptr);
        EXPECT_EQ(Code(), 1111);
        // The code is checked before anything is sent, so a bad one never reaches the server.
        EXPECT_EQ(fake.CountOf(Op::SocketSend), 0);
    }
    // Blanks and punctuation are printable.
    tav::ResetStateForTesting();
    fake.ClearCalls();
    Connected();
    // Nine characters again, among them the blank (0x20) and the tilde (0x7E), the two ends of the
    // printable range.
    fake.accessCode = std::string("a b~!@#$%");
    fake.QueueReply("OK");
    EXPECT_NE(TAV_Init(), nullptr);
    EXPECT_EQ(fake.CountOf(Op::SocketSend), 2);
}

TEST_F(ConnectionTest, AccessCodeNeverReachesTheOutcome) {
    Connected();
    // A refusal is used because success records no outcome, which would leave no message to
    // search.
    fake.QueueReply("NO");
    TAV_Init();
    EXPECT_EQ(Message().find("ABCDEFGHI"), std::string::npos);
}

TEST_F(ConnectionTest, RefusedReplyStaysValidAfterLaterCalls) {
    Connected();
    fake.QueueReply("NO");
    const char *first = TAV_Init();
    ASSERT_NE(first, nullptr);
    fake.QueueReply("OK");
    const char *second = TAV_Init();
    ASSERT_NE(second, nullptr);
    // Read only after the second handshake: were the reply held in one reused buffer, this would
    // now say OK.
    EXPECT_STREQ(first, "NO");
    EXPECT_STREQ(second, "OK");
}

// Handshakes repeated for as long as a host runs keep one copy of each
// distinct reply.
TEST_F(ConnectionTest, EachDistinctReplyIsKeptOnce) {
    Connected();
    const char *first = nullptr;
    for (int i = 0; i < 50; ++i) {
        fake.QueueReply("OK");
        const char *reply = TAV_Init();
        ASSERT_NE(reply, nullptr);
        if (!first) first = reply;
        // Compares pointers and not texts, so an equal reply must come back as the same kept copy.
        EXPECT_EQ(reply, first) << i;
    }
    fake.QueueReply("NO");
    const char *refused = TAV_Init();
    ASSERT_NE(refused, nullptr);
    EXPECT_NE(refused, first);
    // 51 handshakes leave two entries, the accepted reply and the refused one.
    EXPECT_EQ(tav::State().keptReplies.size(), 2u);
    // Adding the second reply must not move the first, since the host may still hold its pointer.
    // The container therefore needs stable addresses.
    EXPECT_STREQ(first, "OK");
    EXPECT_STREQ(refused, "NO");
}

TEST_F(ConnectionTest, DisconnectReleasesToolkitThenSocketLayerThenSocket) {
    Connected();
    tav::SetOutcome(tav::ERR_FETCH);
    tav::State().lastFolder = "F";
    EXPECT_EQ(TAV_Disconnect(), 1);
    // Shows platform calls only: the socket layer is cleaned up before the socket is closed. The
    // toolkit's release is recorded apart and checked below.
    EXPECT_EQ(fake.OpSequence(), (std::vector<std::string>{"socketCleanup", "socketClose"}));
    EXPECT_EQ(fake.CallsOf(Op::SocketClose)[0].handle,
              static_cast<long long>(FakePlatform::kSocket));
    EXPECT_EQ(tav::State().serverSocket, 0u);
    auto cleanup = Toolkit::CallsOf(SK_CLEANUP);
    ASSERT_EQ(cleanup.size(), 1u);
    EXPECT_EQ(cleanup[0].args[0], 0);
    // The outcome and the last folder survive.
    EXPECT_EQ(Code(), 1103);
    EXPECT_EQ(tav::State().lastFolder, "F");
}

TEST_F(ConnectionTest, DisconnectWithoutConnectionStillReturnsOne) {
    // Returns 1 with nothing open, so a host can call it without tracking whether it is connected.
    EXPECT_EQ(TAV_Disconnect(), 1);
    EXPECT_EQ(tav::State().serverSocket, 0u);
}

TEST_F(ConnectionTest, ConnectInitDisconnectTwice) {
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(TAV_Connect("127.0.0.1", 7001), 1);
        fake.QueueReply("OK");
        const char *reply = TAV_Init();
        ASSERT_NE(reply, nullptr);
        EXPECT_STREQ(reply, "OK");
        EXPECT_EQ(TAV_Disconnect(), 1);
    }
    // Calls are not cleared between the rounds, so two startups against two cleanups show the
    // pairs balance.
    EXPECT_EQ(fake.CountOf(Op::SocketStartup), 2);
    EXPECT_EQ(fake.CountOf(Op::SocketCleanup), 2);
    EXPECT_EQ(TAV_GetErrorMsg(), nullptr);
}

// Every socket a connect creates is closed again: by the next connect,
// whether that one succeeds or fails, and by the disconnect.
TEST_F(ConnectionTest, FiftyConnectsAndOneDisconnectLeaveNoSocketOpen) {
    for (int i = 0; i < 50; ++i) {
        // Rounds 9, 19, 29, 39 and 49 are refused and close their own new socket. A successful one
        // is closed by the connect that follows it.
        fake.connectRefused = i % 10 == 9;  // a failed connect among them
        TAV_Connect("127.0.0.1", 7001);
    }
    fake.connectRefused = false;
    EXPECT_EQ(TAV_Disconnect(), 1);
    EXPECT_EQ(fake.CountOf(Op::SocketCreate), 50);
    int closedSockets = 0;
    for (const auto &c : fake.CallsOf(Op::SocketClose)) {
        // The fake hands out the same handle each time, so closes can be counted but not matched
        // to a round. Closes of other handles add 0.
        closedSockets += c.handle == static_cast<long long>(FakePlatform::kSocket);
    }
    // The disconnect's close comes after the last connect, which left its
    // socket open.
    EXPECT_EQ(closedSockets, 50);
    EXPECT_EQ(tav::State().serverSocket, 0u);
}

// Unload closes a connection the host left open.
TEST_F(ConnectionTest, ClosingAtUnloadClosesAnOpenConnectionOnce) {
    ASSERT_EQ(TAV_Connect("127.0.0.1", 7001), 1);
    // Drops the connect's own calls, so that what is counted below comes from CloseConnection()
    // alone.
    fake.ClearCalls();
    tav::CloseConnection();  // what ClientState's end does
    // The first call set the handle to 0, which makes this one do nothing. Closing a stale handle
    // again could hit a socket the system has since given to someone else.
    tav::CloseConnection();
    auto closes = fake.CallsOf(Op::SocketClose);
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0].handle, static_cast<long long>(FakePlatform::kSocket));
    EXPECT_EQ(tav::State().serverSocket, 0u);
    // Neither "no connection" nor a failed creation is a socket to close.
    tav::State().serverSocket = tav::kInvalidSocket;
    tav::CloseConnection();
    // Still the one close from above: kInvalidSocket is skipped just like 0.
    EXPECT_EQ(fake.CountOf(Op::SocketClose), 1);
}

TEST_F(ConnectionTest, LoadStartupReportsASocketLayerThatWillNotStart) {
    EXPECT_EQ(tav::LibraryStartup(), 0);
    // Set after the successful start, so only the second one fails. Here 0 means success and -1
    // failure, unlike the 1 and 0 of TAV_Connect.
    fake.FailOp(Op::SocketStartup, 1);
    EXPECT_EQ(tav::LibraryStartup(), -1);
}

}  // namespace
}  // namespace tavtest
