// SPDX-License-Identifier: Apache-2.0
// The hostile server table (hostile_server.txt): every case through the
// scripted socket table (the pause recorded, never slept), and the cases
// marked "both" also through the real POSIX platform against a scripted
// server on 127.0.0.1.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>
#include <vector>

#include "core/client_state.h"
#include "core/outcome.h"
#include "fake_platform.h"
#include "hostile_table.h"
#include "protocol/exchange.h"
#include "robust_support.h"
#include "script_server.h"
#include "tav_client.h"
#include "tls_test_server.h"
#include "toolkit_script.h"
#include "write_temporary.h"

namespace tavtest {
namespace {

// Runs the rows of the hostile server table against the client functions and checks the return
// value, the recorded outcome and the files on disk. Each case resets the client state, builds a
// fresh Sandbox, plants an earlier outcome, takes a snapshot, makes one call and takes a second
// snapshot. CheckCase holds the checks both transports share. The scripted transport adds those
// that need the fake's call log, such as the bytes left unread and the paths touched; the socket
// transport compares the request its server received.
constexpr int kPriorCode = 4242;
const char kPriorMessage[] = "an earlier outcome";
const char kAccessCode[] = "ABCDEFGHI";
// Folders an upload case finds in place. Their files hold KEY- or CERT- plus the folder's own
// name, so an upload that mixed two folders up would show in the request.
const char *const kSetCertFolders[] = {"F", "CON", "x."};

std::string PerUserFolder(const std::string &name) {
    return "C:\\Users\\kim\\AppData\\LocalLow\\NPKI\\SignKorea\\User\\" + name;
}

// Must run before the first snapshot, so that these files count as already there and not as
// changes made by the call.
void PutSetCertFolders(Sandbox &box) {
    TempStore &s = box.store();
    s.MakeDirectory("C:\\Users\\kim\\AppData\\LocalLow\\NPKI\\SignKorea\\User");
    for (const char *name : kSetCertFolders) {
        s.MakeDirectory(PerUserFolder(name));
        s.Write(PerUserFolder(name) + "\\signPri.key", std::string("KEY-") + name);
        s.Write(PerUserFolder(name) + "\\signCert.der", std::string("CERT-") + name);
    }
}

// Builds the whole frame the case should send. For arg F the upload's body is u$F$KEY-F$CERT-F,
// which repeats what PutSetCertFolders wrote into that folder.
std::string ExpectedRequest(const HostileCase &c) {
    switch (c.function) {
    case HostileFunction::Init:
        return RequestFrame(tav::REQ_HELLO, kAccessCode);
    case HostileFunction::GetCert:
        return RequestFrame(tav::REQ_FETCH, "u");
    case HostileFunction::SetCert:
        return RequestFrame(tav::REQ_STORE, "u$" + c.arg + "$KEY-" + c.arg + "$CERT-" + c.arg);
    }
    // The switch has no default, so compilers that warn about unhandled enumerators can point at a
    // new HostileFunction; this return covers the path after it.
    return std::string();
}

// The "u" and c.arg passed here reappear in ExpectedRequest, so the two switches have to change
// together.
const char *Call(const HostileCase &c) {
    switch (c.function) {
    case HostileFunction::Init:
        return TAV_Init();
    case HostileFunction::GetCert:
        return TAV_GetCert("u");
    case HostileFunction::SetCert:
        return TAV_SetCert("u", c.arg.c_str(), "pw");
    }
    return nullptr;
}

// Short texts in full, long ones by size and head.
std::string Show(const std::string &s) {
    // Up to 80 bytes are printed whole; 100 bytes become "100 bytes starting" and the first 40,
    // which keeps a failure on a megabyte body readable.
    if (s.size() <= 80) return ::testing::PrintToString(s);
    return std::to_string(s.size()) + " bytes starting " +
           ::testing::PrintToString(s.substr(0, 40));
}

// Plants values that a call must leave alone when its case says code=prior. The socket test calls
// this after TAV_Connect, so whatever connecting recorded is overwritten first.
void PrepareState() {
    tav::SetOutcome(kPriorCode, kPriorMessage);
    tav::State().lastFolder = "OLD";
}

// What every case checks once its function has returned.
void CheckCase(const HostileCase &c, const char *result, Sandbox &box, const Snapshot &before,
               const Snapshot &after) {
    tav::ClientState &state = tav::State();
    // An empty c.result means the function must return null, which is different from returning an
    // empty text.
    if (c.result) {
        EXPECT_NE(result, nullptr);
        if (result) {
            EXPECT_EQ(Show(result), Show(*c.result));
        }
    } else {
        EXPECT_EQ(result, nullptr) << Show(result ? result : "");
    }
    if (c.codePrior) {
        EXPECT_EQ(state.lastErrorCode, kPriorCode);
        EXPECT_EQ(state.lastMessage, kPriorMessage);
    } else {
        EXPECT_EQ(state.lastErrorCode, c.code);
        const char *own = tav::OutcomeMessage(c.code);
        EXPECT_EQ(state.lastMessage, own ? own : "<none>");
    }
    // Checked only where the row names it; Validate makes last= compulsory for downloads.
    if (c.last) {
        EXPECT_EQ(Show(state.lastFolder), Show(*c.last));
    }
    // A reply is kept only when the host holds it.
    EXPECT_EQ(state.keptReplies.size(), result ? 1u : 0u);

    EXPECT_EQ(box.ChangedOutsideStore(before, after), std::vector<std::string>{});
    std::vector<std::string> changed;  // in the store: "path" or "path/" for directories
    for (const auto &[path, content] : after) {
        // No temporary file is left (a folder may be named like one).
        EXPECT_FALSE(IsWriteTemporaryFile(path, content == "<dir>")) << path;
        if (!box.InStore(path)) continue;
        // A path counts as changed when it is new or its content differs. A directory's content is
        // the fixed mark "<dir>", so one that existed before is not listed again.
        auto it = before.find(path);
        if (it == before.end() || it->second != content) {
            changed.push_back(content == "<dir>" ? path + "/" : path);
        }
    }
    // The loop over "after" cannot see deletions, so paths found only in "before" are added here.
    for (const auto &[path, content] : before) {
        if (box.InStore(path) && !after.count(path)) changed.push_back(path + " (gone)");
    }
    using Files = HostileCase::Files;
    switch (c.files) {
    case Files::Unchecked:
        break;
    case Files::None:
        EXPECT_EQ(changed, std::vector<std::string>{});
        break;
    case Files::Dirs:
        // Directories may have been created, but no file. The " (gone)" suffix does not end in a
        // slash either, so a removed path fails here too.
        for (const auto &p : changed) {
            EXPECT_EQ(p.back(), '/') << p;
        }
        break;
    case Files::Shared:
    case Files::PerUser: {
        // A null result has already been reported above, and without it there is no folder name to
        // look up.
        if (!result) break;
        std::string root = c.files == Files::Shared ? box.sharedTree() + "/SignKorea/User"
                                                    : box.perUserRoot();
        std::string folder = root + "/" + result;
        auto key = after.find(folder + "/signPri.key");
        auto cert = after.find(folder + "/signCert.der");
        // ASSERT leaves CheckCase at once, which keeps the end iterator from being dereferenced
        // below.
        ASSERT_NE(key, after.end()) << folder;
        ASSERT_NE(cert, after.end()) << folder;
        EXPECT_EQ(Show(key->second), Show(*c.key));
        EXPECT_EQ(Show(cert->second), Show(*c.cert));
        for (const auto &p : changed) {
            bool file = p == folder + "/signPri.key" || p == folder + "/signCert.der";
            // Creating the folder may also create its parents. For folder R/User/F, the entries
            // R/User/ and R/User/F/ are prefixes of R/User/F/ and pass, while R/User/G/ does not.
            bool ancestor = p.back() == '/' && (folder + "/").rfind(p, 0) == 0;
            EXPECT_TRUE(file || ancestor) << p;
        }
        break;
    }
    }
}

class HostileServer : public ::testing::Test {
  protected:
    // The table is read again for each test; a malformed row throws from here and fails the test
    // before any case runs.
    void SetUp() override { cases = ReadHostileTable(HostileTablePath()); }
    void TearDown() override {
        tav::ResetStateForTesting();
        Toolkit::Reset();
    }
    std::vector<HostileCase> cases;
};

// Guards against a table that has lost its rows: the loops in the other tests would pass with
// nothing to run.
TEST_F(HostileServer, TableHasTheBehavioursItPromises) {
    int init = 0, get = 0, set = 0, real = 0, cut = 0;
    for (const auto &c : cases) {
        init += c.function == HostileFunction::Init;
        get += c.function == HostileFunction::GetCert;
        set += c.function == HostileFunction::SetCert;
        real += c.real;
        // Matches the names ReadHostileTable gives to generated cases, such as cut-x-at-5 from a
        // row called @cut-x.
        cut += c.name.rfind("cut-", 0) == 0;
    }
    printf(
        "[ hostile  ] %zu cases: %d handshake, %d download, %d upload; %d generated by cuts; %d "
        "also over real sockets\n",
        cases.size(), init, get, set, cut, real);
    // Generated cases are subtracted, so one long @cut row cannot make up for missing handwritten
    // ones.
    EXPECT_GE(static_cast<int>(cases.size()) - cut, 40);
    EXPECT_GT(init, 0);
    EXPECT_GT(get, 0);
    EXPECT_GT(set, 0);
    EXPECT_GE(real, 8);
    EXPECT_GT(cut, 0);
}

TEST_F(HostileServer, EveryCaseThroughTheScriptedSocketTable) {
    for (const HostileCase &c : cases) {
        SCOPED_TRACE("hostile_server.txt:" + std::to_string(c.line) + " " + c.name);
        tav::ResetStateForTesting();
        Toolkit::Reset();
        Sandbox box;
        if (c.function == HostileFunction::SetCert) PutSetCertFolders(box);
        FakePlatform fake;
        fake.QueueRecvPieces(c.pieces);
        fake.recvAfterEnd = c.endWithError ? -1 : 0;
        tav::State().serverSocket = FakePlatform::kSocket;
        PrepareState();
        Snapshot before = box.Take();
        int descriptors = OpenDescriptorCount();

        const char *result = Call(c);

        Snapshot after = box.Take();
        CheckCase(c, result, box, before, after);
        EXPECT_EQ(OpenDescriptorCount(), descriptors);

        // The request went out framed, in its two sends; a refused argument
        // sends nothing.
        auto sends = fake.CallsOf(Op::SocketSend);
        if (c.silent) {
            EXPECT_EQ(sends.size(), 0u);
        } else if (sends.size() == 2u) {
            std::string sent(sends[0].bytes.begin(), sends[0].bytes.end());
            sent.append(sends[1].bytes.begin(), sends[1].bytes.end());
            EXPECT_EQ(Show(sent), Show(ExpectedRequest(c)));
        } else {
            ADD_FAILURE() << sends.size() << " sends";
        }
        // The pause comes between a reply's length field and its body, and
        // is never slept here.
        for (const auto &p : fake.CallsOf(Op::Pause)) {
            EXPECT_EQ(p.count, 100);
        }
        // Never asks for more than the announced body, so what follows the
        // reply stays on the connection.
        if (c.left) {
            EXPECT_EQ(Show(fake.RecvLeft()), Show(*c.left));
        }
        for (const auto &call : fake.Calls()) {
            bool mutating = call.op == Op::FileOpenWrite || call.op == Op::FileOpenNew ||
                            call.op == Op::FileReplace || call.op == Op::DirectoryCommit ||
                            call.op == Op::DirectoryCreate || call.op == Op::FileDelete ||
                            call.op == Op::DirectoryRemove;
            if (mutating) {
                EXPECT_TRUE(box.WindowsPathInStore(call.path))
                    << OpName(call.op) << " " << call.path;
            }
        }
        if (HasFatalFailure()) return;
    }
}

// Sets an environment variable for the lifetime of the object and then restores the earlier value.
// The name is kept as a pointer, so it must outlive the object; the callers pass literals.
class Env {
  public:
    Env(const char *name, const char *value) : name_(name) {
        // The old value is copied before setenv, which may invalidate the pointer getenv returned.
        if (const char *p = getenv(name)) previous_ = p, had_ = true;
        setenv(name, value, 1);
    }
    ~Env() {
        if (had_) {
            setenv(name_, previous_.c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }

  private:
    const char *name_;
    std::string previous_;
    // Tells a variable that was unset from one that was set to an empty text; the first must be
    // removed again, not set to "".
    bool had_ = false;
};

TEST_F(HostileServer, MarkedCasesOverRealSockets) {
    // These stay in force for the whole loop. "kim" is also the user in the paths PerUserFolder
    // builds.
    Env code("TAV_ACCESS_CODE", kAccessCode), user("TAV_USER_NAME", "kim"),
        os("TAV_OS_MAJOR", "10");
    int ran = 0;
    for (const HostileCase &c : cases) {
        if (!c.real) continue;
        SCOPED_TRACE("hostile_server.txt:" + std::to_string(c.line) + " " + c.name +
                     " (real sockets)");
        tav::ResetStateForTesting();
        Toolkit::Reset();
        Sandbox box;
        if (c.function == HostileFunction::SetCert) PutSetCertFolders(box);
        ServerStep step;
        step.pieces = c.pieces;
        // A pause keeps the pieces apart on the wire.
        step.pauseMs = c.pieces.size() > 1 ? 40 : 0;
        // The server can end a case only by closing, which is why Validate refuses end=error on
        // rows marked "both".
        step.closeAfter = true;
        ScriptServer server({step});
        ASSERT_EQ(TAV_Connect("127.0.0.1", server.port()), 1);
        PrepareState();
        Snapshot before = box.Take();

        const char *result = Call(c);

        Snapshot after = box.Take();
        CheckCase(c, result, box, before, after);
        // Comes after CheckCase, which must see the state as the tested call left it.
        TAV_Disconnect();
        server.Join();
        auto requests = server.Requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(Show(requests[0]), Show(ExpectedRequest(c)));
        ++ran;
    }
    printf("[ hostile  ] %d cases over real sockets\n", ran);
    // Same floor as the count of real rows in the table test, here for the cases that really ran.
    EXPECT_GE(ran, 8);
}

// The same cases over TLS: inside the session the exchange is the one a
// plain connection makes, so every case ends as it does in plain.  Each
// piece is a record of its own, so the pieces stay apart whatever the
// timing; the server ends the session with a close_notify.  Each case runs
// twice: with the records whole, and with every record (the handshake's
// too) split across the client's receives in 7-byte TCP pieces.
TEST_F(HostileServer, MarkedCasesOverTls) {
    TestCertificates certs;
    Env code("TAV_ACCESS_CODE", kAccessCode), user("TAV_USER_NAME", "kim"),
        os("TAV_OS_MAJOR", "10"), tls("TAV_TLS", "1"),
        ca("TAV_TLS_CA_FILE", certs.Path("ca.pem").c_str());
    int ran = 0;
    for (int pieceSize : {0, 7})
        for (const HostileCase &c : cases) {
            if (!c.real) continue;
            SCOPED_TRACE("hostile_server.txt:" + std::to_string(c.line) + " " + c.name + " (TLS" +
                         (pieceSize ? ", records split" : "") + ")");
            tav::ResetStateForTesting();
            Toolkit::Reset();
            Sandbox box;
            if (c.function == HostileFunction::SetCert) PutSetCertFolders(box);
            TlsServerOptions options;
            options.cert = certs.Path("ip.pem");
            options.key = certs.Key("ip.pem");
            options.piecesOnly = true;
            options.replyPieces = c.pieces;
            options.closeAfterReply = true;
            options.pieceSize = pieceSize;
            TlsServer server(options);
            ASSERT_EQ(TAV_Connect("127.0.0.1", server.port()), 1) << tav::State().connectFailure;
            PrepareState();
            Snapshot before = box.Take();

            const char *result = Call(c);

            Snapshot after = box.Take();
            CheckCase(c, result, box, before, after);
            TAV_Disconnect();
            server.Join();
            EXPECT_EQ(Show(server.received()), Show(ExpectedRequest(c)));
            ++ran;
        }
    printf("[ hostile  ] %d cases over TLS\n", ran);
    EXPECT_GE(ran, 16);
}

}  // namespace
}  // namespace tavtest
