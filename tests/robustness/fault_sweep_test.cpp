// SPDX-License-Identifier: Apache-2.0
// Fault sweep: every exported function, on a scenario that reaches its
// success path, run again and again with the 1st, 2nd, 3rd, ... fallible
// platform call failing, then with the 1st, 2nd, ... toolkit call failing,
// until a run no longer reaches the fault.  After every run: exactly one
// recorded outcome of the function's own (or the injected toolkit's), no
// change outside the store, no key or certificate file partly written or
// emptied, no temporary file, no descriptor and (sanitizer build) no block
// of the library's own memory left behind.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/client_state.h"
#include "core/outcome.h"
#include "fake_platform.h"
#include "robust_support.h"
#include "tav_client.h"
#include "toolkit_plan.h"
#include "toolkit_script.h"
#include "write_temporary.h"

namespace tavtest {
namespace {

// The outcome in place before every run: a success must leave it.
constexpr int kPriorCode = 4242;
const char kPriorMessage[] = "an earlier outcome";
// Stands for "the code the scripted toolkit was told to report".
constexpr int kInjected = -1;

const std::string kOldKey = "OLD-KEY-" + std::string(1000, 'o');
const std::string kOldCert = "OLD-CERT-" + std::string(500, 'p');
const std::string kSharedKey = "SHARED-KEY-" + std::string(300, 's');
const std::string kSharedCert = "SHARED-CERT-" + std::string(200, 't');
// The converters work by identity, so these are also the files' bytes.
const std::string kSmallKeyPem = "KEYPEM-" + std::string(93, 'k');    // shared root
const std::string kBigKeyPem = "BIGKEYPEM-" + std::string(890, 'K');  // per-user root
const std::string kCertPem = "CERTPEM-" + std::string(400, 'c');

enum class Pass { Platform, Toolkit };

struct Result {
    bool failed = false;
    bool null = false;
    std::string text;
    int value = 0;
};

Result PointerResult(const char *p) {
    Result r;
    r.null = p == nullptr;
    r.failed = r.null;
    if (p) r.text = p;
    return r;
}

// What a run is expected to end with.
struct Expect {
    enum Kind { Success, Failure, AnyAllowed } kind = AnyAllowed;
    int code = 0;    // for Failure: the code, or kInjected
    int value = -1;  // TAV_IsCertNew: the result expected (-1: not checked)
};
Expect Succeeds(int value = -1) { return {Expect::Success, 0, value}; }
Expect Fails(int code, int value = -1) { return {Expect::Failure, code, value}; }

struct Run;

struct Scenario {
    const char *name;
    std::function<void(Sandbox &, FakePlatform &, ToolkitPlan &)> arrange;
    std::function<Result()> act;
    std::set<int> ownCodes;  // the codes the function may record
    // A platform fault: what the failed call should lead to.
    std::function<Expect(const FakePlatform &, size_t failedIndex)> platformExpect;
    // A toolkit fault by the failing function.
    std::map<int, Expect> toolkitExpect;
    // Toolkit sites that ask for the code before the message.
    std::set<int> codeFirst;
    // The code the toolkit reports when it fails (0: a fresh one per run).
    int toolkitCode = 0;
    // Further checks of the end state.
    std::function<void(const Run &)> check;
    // Intended new contents of key and certificate files (empty: none).
    std::string newKey, newCert;
    // Whether the run may have deleted this store file (relative path).
    std::function<bool(const Run &, const std::string &)> mayDelete;
    // A success leaves this text in lastMessage (null: the prior one).
    const char *successMessage = nullptr;
};

struct Run {
    const Scenario &scenario;
    Pass pass;
    int position;
    Sandbox &box;
    FakePlatform &fake;
    Snapshot before, after;
    Result result;
    int code = 0;
    std::string message;
    bool published = false;
    int injectedCode = 0;
    std::string injectedMessage;
    int faultFunction = -1;  // toolkit pass
    long failedIndex = -1;   // platform pass: index of the failed call
};

void Connected() { tav::State().serverSocket = FakePlatform::kSocket; }

void PutFolder(Sandbox &box, const std::string &folder, const std::string &key,
               const std::string &cert, bool caPubs = true) {
    TempStore &s = box.store();
    for (size_t i = folder.find('\\'); i != std::string::npos; i = folder.find('\\', i + 1)) {
        s.MakeDirectory(folder.substr(0, i));
    }
    s.MakeDirectory(folder);
    s.Write(folder + "\\signPri.key", key);
    s.Write(folder + "\\signCert.der", cert);
    if (caPubs) s.Write(folder + "\\CaPubs", "CAPUBS");
}

bool EndsWith(const std::string &s, const std::string &tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Whether the run's injected fault was a call of op.
bool FaultedOp(const Run &run, Op op);

// Index of the first call of op whose second path ends with tail; -1 if
// none.
long IndexOfReplace(const FakePlatform &fake, const std::string &tail) {
    const auto &calls = fake.Calls();
    for (size_t i = 0; i < calls.size(); ++i) {
        if (calls[i].op == Op::FileReplace && !calls[i].failed && EndsWith(calls[i].path2, tail)) {
            return static_cast<long>(i);
        }
    }
    return -1;
}

// Index of the first call of op; -1 if none.
long IndexOfOp(const FakePlatform &fake, Op op) {
    const auto &calls = fake.Calls();
    for (size_t i = 0; i < calls.size(); ++i) {
        if (calls[i].op == op) return static_cast<long>(i);
    }
    return -1;
}

// The download's platform faults: the exchange gives ERR_FETCH, a write
// fault the code of the file being written, and the rest is survived.
Expect DownloadPlatformExpect(const FakePlatform &fake, size_t i, bool perUser) {
    const PlatformCall &c = fake.Calls()[i];
    bool afterKey = IndexOfReplace(fake, "\\signPri.key") >= 0 &&
                    static_cast<long>(i) > IndexOfReplace(fake, "\\signPri.key");
    switch (c.op) {
    case Op::SocketSend:
    case Op::SocketRecv:
        return Fails(1103);
    case Op::WindowsDirectory:
        return Fails(1104);
    case Op::UserName:
        return perUser ? Fails(1104) : Expect{};
    case Op::OsMajorVersion:
    case Op::PathExists:
    case Op::FileClose:
        return Succeeds();
    case Op::DirectoryCreate:
        return Fails(1104);
    case Op::FileOpenNew:
    case Op::FileWrite:
    case Op::FileCommit:
    case Op::FileReplace:
        return Fails(afterKey ? 1105 : 1104);
    case Op::DirectoryCommit:
        // Both files are in place, but a power cut could take them back.
        return Fails(1105);
    default:
        return Expect{};
    }
}

// Key and certificate files that a finished download may leave: the new
// pair in the folder it chose; after ERR_WRITE_CERT the new key and no
// certificate, or the new pair when only the folder's commit failed; after
// any earlier failure the old files untouched.  For the password change
// (masked) ERR_FETCH stands for every download failure and the later
// failures find the new pair in place.
void CheckDownloadFiles(const Run &run, bool masked) {
    std::vector<std::string> changed;
    for (const auto &[path, content] : run.after) {
        if (!run.box.InStore(path)) continue;
        if (!EndsWith(path, "/signPri.key") && !EndsWith(path, "/signCert.der")) continue;
        auto it = run.before.find(path);
        if (it == run.before.end() || it->second != content) changed.push_back(path);
    }
    for (const auto &[path, content] : run.before) {
        if (run.box.InStore(path) && !run.after.count(path)) changed.push_back(path + " (gone)");
    }
    auto newPair = [&] {
        ASSERT_EQ(changed.size(), 2u) << ::testing::PrintToString(changed);
        EXPECT_EQ(changed[0].substr(0, changed[0].rfind('/')),
                  changed[1].substr(0, changed[1].rfind('/')));
        for (const auto &p : changed) EXPECT_EQ(p.find("(gone)"), std::string::npos) << p;
    };
    // The new key, and no certificate beside it: an old one would not
    // match the key, and a later upload would push the pair.
    auto keyWithoutCert = [&] {
        ASSERT_GE(changed.size(), 1u);
        ASSERT_LE(changed.size(), 2u) << ::testing::PrintToString(changed);
        ASSERT_TRUE(EndsWith(changed[0], "/signPri.key") || EndsWith(changed[1], "/signPri.key"))
            << ::testing::PrintToString(changed);
        for (const auto &p : changed) {
            EXPECT_TRUE(EndsWith(p, "/signPri.key") || EndsWith(p, "/signCert.der (gone)")) << p;
            if (EndsWith(p, "/signPri.key")) {
                std::string folder = p.substr(0, p.rfind('/'));
                EXPECT_EQ(run.after.count(folder + "/signCert.der"), 0u) << folder;
            }
        }
    };
    if (!run.result.failed || FaultedOp(run, Op::DirectoryCommit)) {
        newPair();
    } else if (!masked) {
        if (run.code == 1105) {
            keyWithoutCert();
        } else {
            EXPECT_TRUE(changed.empty()) << ::testing::PrintToString(changed);
        }
    } else if (run.code == 1103) {
        if (!changed.empty()) keyWithoutCert();
    } else {
        newPair();
    }
}

// The upload's platform faults, when both roots hold the folder: a failed
// read falls back to the shared copy, so only the drive and the exchange
// can fail it.
// readCode: what a drive without a Windows directory gives (nothing can be
// read); code: what a failed exchange gives.
Expect UploadPlatformExpect(const FakePlatform &fake, size_t i, int code, int readCode,
                            int value = -1) {
    switch (fake.Calls()[i].op) {
    case Op::SocketSend:
    case Op::SocketRecv:
        return Fails(code, value);
    case Op::WindowsDirectory:
        return Fails(readCode, value);
    case Op::UserName:
    case Op::OsMajorVersion:
    case Op::PathExists:
    case Op::FileOpenRead:
    case Op::FileSize:
    case Op::FileRead:
    case Op::FileClose:
        return Succeeds(value == -1 ? -1 : 1);
    default:
        return Expect{};
    }
}

// The store request a finished upload sent, or "" if none went out.
std::string StorePayload(const FakePlatform &fake) {
    for (const auto &c : fake.CallsOf(Op::SocketSend)) {
        if (!c.bytes.empty() && c.bytes[0] == 'W' && c.count > 4) {
            return std::string(c.bytes.begin() + 1, c.bytes.end());
        }
    }
    return std::string();
}

// A payload made of complete files only: one of the copies of each.
void CheckPayloadComplete(const std::string &payload, const std::string &head,
                          const std::vector<std::string> &keys,
                          const std::vector<std::string> &certs) {
    bool found = false;
    for (const auto &k : keys) {
        for (const auto &c : certs) {
            if (payload == head + k + "$" + c) found = true;
        }
    }
    EXPECT_TRUE(found) << "payload of " << payload.size() << " bytes is no complete pair";
}

const std::string kSharedF = "C:\\Program Files\\NPKI\\SignKorea\\User\\F";
std::string PerUserF() { return "C:\\Users\\kim\\AppData\\LocalLow\\NPKI\\SignKorea\\User\\F"; }

std::vector<Scenario> Scenarios() {
    std::vector<Scenario> out;

    {
        Scenario s{};
        s.name = "TAV_Connect";
        s.arrange = [](Sandbox &, FakePlatform &, ToolkitPlan &) {};
        s.act = [] {
            Result r;
            r.value = TAV_Connect("127.0.0.1", 4711);
            r.failed = r.value == 0;
            return r;
        };
        s.ownCodes = {1001, 1002, 1003, 1111};
        s.platformExpect = [](const FakePlatform &fake, size_t i) {
            switch (fake.Calls()[i].op) {
            case Op::SocketStartup:
                return Fails(1002);
            case Op::SocketCreate:
                return Fails(1003);
            case Op::SocketPrepare:
                return Fails(1001);
            case Op::SocketConnect:
                return Fails(1001);
            // A setting that cannot be read is a configuration error.
            case Op::TlsSetting:
                return Fails(1111);
            default:
                return Expect{};
            }
        };
        s.check = [](const Run &run) {
            tav::SocketHandle socket = tav::State().serverSocket;
            if (!run.result.failed) {
                EXPECT_EQ(socket, FakePlatform::kSocket);
            }
            if (run.code == 1001 || run.code == 1111) {
                EXPECT_EQ(socket, 0u);
                EXPECT_EQ(run.fake.CountOf(Op::SocketClose), 1);
            }
            if (run.code == 1003) {
                EXPECT_EQ(socket, tav::kInvalidSocket);
            }
            if (run.code == 1111) {
                EXPECT_EQ(run.fake.CountOf(Op::SocketConnect), 0);
            }
        };
        out.push_back(s);
    }
    {
        Scenario s{};
        s.name = "TAV_Connect over TLS";
        s.arrange = [](Sandbox &, FakePlatform &fake, ToolkitPlan &) {
            fake.tlsSettings = {{tav::TLS_SETTING_ON, "1"},
                                {tav::TLS_SETTING_SERVER_NAME, "tav.example.org"},
                                {tav::TLS_SETTING_CA_FILE, "/etc/tav/ca.pem"}};
        };
        s.act = [] {
            Result r;
            r.value = TAV_Connect("127.0.0.1", 4711);
            r.failed = r.value == 0;
            return r;
        };
        s.ownCodes = {1001, 1002, 1003, 1111};
        s.platformExpect = [](const FakePlatform &fake, size_t i) {
            switch (fake.Calls()[i].op) {
            case Op::SocketStartup:
                return Fails(1002);
            case Op::SocketCreate:
                return Fails(1003);
            case Op::SocketPrepare:
            case Op::SocketConnect:
            case Op::TlsStart:
                return Fails(1001);
            case Op::TlsSetting:
                return Fails(1111);
            default:
                return Expect{};
            }
        };
        s.check = [](const Run &run) {
            tav::SocketHandle socket = tav::State().serverSocket;
            // Secured or not connected at all: never plain.
            if (!run.result.failed) {
                EXPECT_EQ(socket, FakePlatform::kSocket);
                EXPECT_EQ(run.fake.CountOf(Op::TlsStart), 1);
            }
            if (run.code == 1001 || run.code == 1111) {
                EXPECT_EQ(socket, 0u);
                EXPECT_EQ(run.fake.CountOf(Op::SocketClose), 1);
                EXPECT_FALSE(tav::State().connectFailure.empty());
            }
            if (run.code == 1111) {
                EXPECT_EQ(run.fake.CountOf(Op::SocketConnect), 0);
            }
            EXPECT_EQ(run.fake.CountOf(Op::SocketSend), 0);
        };
        out.push_back(s);
    }
    {
        // Before the first reply a secure connection's failure is the
        // server refusing it: a failed connection attempt, the connection
        // closed.
        Scenario s{};
        s.name = "TAV_Init over TLS, refused";
        s.arrange = [](Sandbox &, FakePlatform &fake, ToolkitPlan &) {
            Connected();
            fake.QueueReply("OK");
            fake.socketFault = tav::kSocketRefused;
        };
        s.act = [] {
            Result r = PointerResult(TAV_Init());
            r.failed = r.null || r.text != "OK";
            return r;
        };
        s.ownCodes = {1001, 1111};
        s.platformExpect = [](const FakePlatform &fake, size_t i) {
            Op op = fake.Calls()[i].op;
            if (op == Op::AccessCode) return Fails(1111);
            if (op == Op::SocketSend || op == Op::SocketRecv) return Fails(1001);
            return Expect{};
        };
        s.toolkitExpect = {{SK_INIT_CONTEXT, Fails(kInjected)}};
        s.check = [](const Run &run) {
            if (run.result.failed) {
                EXPECT_TRUE(run.result.null);
            }
            if (run.code == 1001) {
                EXPECT_EQ(tav::State().serverSocket, 0u);
                EXPECT_EQ(run.fake.CountOf(Op::SocketClose), 1);
            } else {
                EXPECT_EQ(run.fake.CountOf(Op::SocketClose), 0);
            }
        };
        out.push_back(s);
    }
    {
        Scenario s{};
        s.name = "TAV_Init";
        s.arrange = [](Sandbox &, FakePlatform &fake, ToolkitPlan &) {
            Connected();
            fake.QueueReply("OK");
        };
        s.act = [] {
            Result r = PointerResult(TAV_Init());
            r.failed = r.null || r.text != "OK";
            return r;
        };
        s.ownCodes = {1111};
        s.platformExpect = [](const FakePlatform &fake, size_t i) {
            Op op = fake.Calls()[i].op;
            if (op == Op::AccessCode || op == Op::SocketSend || op == Op::SocketRecv) {
                return Fails(1111);
            }
            return Expect{};
        };
        s.toolkitExpect = {{SK_INIT_CONTEXT, Fails(kInjected)}};
        s.check = [](const Run &run) {
            if (run.result.failed) {
                EXPECT_TRUE(run.result.null);
            }
            if (!run.result.failed) {
                EXPECT_EQ(tav::State().keptReplies.size(), 1u);
            }
            // Nothing is sent when the toolkit could not start.
            if (run.faultFunction == SK_INIT_CONTEXT) {
                EXPECT_EQ(run.fake.CountOf(Op::SocketSend), 0);
            }
        };
        out.push_back(s);
    }
    {
        Scenario s{};
        s.name = "TAV_Disconnect";
        s.arrange = [](Sandbox &, FakePlatform &, ToolkitPlan &) { Connected(); };
        s.act = [] {
            Result r;
            r.value = TAV_Disconnect();
            r.failed = r.value != 1;
            return r;
        };
        s.toolkitExpect = {{SK_CLEANUP, Succeeds()}};
        s.check = [](const Run &run) {
            EXPECT_EQ(run.result.value, 1);
            EXPECT_EQ(tav::State().serverSocket, 0u);
        };
        out.push_back(s);
    }
    for (bool perUser : {false, true}) {
        Scenario s{};
        s.name = perUser ? "TAV_GetCert over an existing per-user folder"
                         : "TAV_GetCert into a store without the shared tree";
        s.arrange = [perUser](Sandbox &box, FakePlatform &fake, ToolkitPlan &) {
            Connected();
            tav::State().lastFolder = "OLD";
            if (perUser) {
                PutFolder(box, PerUserF(), kOldKey, kOldCert);
                PutFolder(box, kSharedF, kSharedKey, kSharedCert);
            }
            fake.QueueReply("F$" + (perUser ? kBigKeyPem : kSmallKeyPem) + "$" + kCertPem);
        };
        s.act = [] { return PointerResult(TAV_GetCert("user1")); };
        s.ownCodes = {1103, 1104, 1105};
        s.platformExpect = [perUser](const FakePlatform &fake, size_t i) {
            return DownloadPlatformExpect(fake, i, perUser);
        };
        s.toolkitExpect = {{SK_PEM2BIN, Fails(kInjected)}};
        s.newKey = perUser ? kBigKeyPem : kSmallKeyPem;
        s.newCert = kCertPem;
        s.mayDelete = [](const Run &run, const std::string &p) {
            return run.code == 1105 && EndsWith(p, "/F/signCert.der");
        };
        s.check = [](const Run &run) {
            CheckDownloadFiles(run, false);
            // The folder is committed once, after both files are in place,
            // so the sweep reaches its commit too.
            if (!run.result.failed) {
                EXPECT_EQ(run.fake.CountOf(Op::DirectoryCommit), 1);
            }
            const std::string &last = tav::State().lastFolder;
            if (!run.result.failed) {
                EXPECT_EQ(run.result.text, "F");
                EXPECT_EQ(tav::State().keptReplies.size(), 1u);
            } else {
                // A reply never handed to the host is not kept.
                EXPECT_EQ(tav::State().keptReplies.size(), 0u);
            }
            // The folder is remembered once the reply has been read.
            bool replyRead = run.code != 1103;
            EXPECT_EQ(last, replyRead ? "F" : "OLD");
        };
        out.push_back(s);
    }
    {
        Scenario s{};
        s.name = "TAV_SetCert";
        s.arrange = [](Sandbox &box, FakePlatform &fake, ToolkitPlan &) {
            Connected();
            PutFolder(box, PerUserF(), kOldKey, kOldCert);
            PutFolder(box, kSharedF, kSharedKey, kSharedCert);
            fake.QueueReply("OK");
        };
        s.act = [] { return PointerResult(TAV_SetCert("user1", "F", "pw")); };
        s.ownCodes = {1101, 1106, 1110};
        s.platformExpect = [](const FakePlatform &fake, size_t i) {
            return UploadPlatformExpect(fake, i, 1101, 1110);
        };
        s.toolkitExpect = {{SK_BIN2PEM, Fails(kInjected)}};
        s.check = [](const Run &run) {
            std::string payload = StorePayload(run.fake);
            if (!run.result.failed) {
                EXPECT_EQ(run.result.text, "OK");
                CheckPayloadComplete(payload, "user1$F$", {kOldKey, kSharedKey},
                                     {kOldCert, kSharedCert});
            }
            // Nothing goes out when a file could not be read or converted.
            if (run.code == 1110 || run.faultFunction == SK_BIN2PEM) {
                EXPECT_EQ(payload, "");
            }
        };
        out.push_back(s);
    }
    {
        Scenario s{};
        s.name = "TAV_LocalDelCert";
        s.arrange = [](Sandbox &box, FakePlatform &, ToolkitPlan &) {
            PutFolder(box, PerUserF(), kOldKey, kOldCert);
            PutFolder(box, kSharedF, kSharedKey, kSharedCert);
            PutFolder(box, "C:\\Program Files\\NPKI\\SignKorea\\User\\G", "G-KEY", "G-CERT");
            tav::State().lastFolder = "G";
        };
        s.act = [] {
            Result r = PointerResult(TAV_LocalDelCert(nullptr, "F"));
            return r;
        };
        s.ownCodes = {1104, 1105, 1106};
        // A file of the folder that cannot be deleted fails the call: 1104
        // for the key, 1105 for the others; a file that was never there
        // (the key-management pair) is no failure.  Every other fault is
        // survived.
        s.platformExpect = [](const FakePlatform &fake, size_t i) {
            const PlatformCall &c = fake.Calls()[i];
            if (c.op != Op::FileDelete) return Succeeds();
            if (EndsWith(c.path, "\\signPri.key")) return Fails(1104);
            if (EndsWith(c.path, "\\signCert.der") || EndsWith(c.path, "\\CaPubs"))
                return Fails(1105);
            return Succeeds();
        };
        s.successMessage = tav::kSuccessText;
        s.mayDelete = [](const Run &, const std::string &p) {
            return p.find("/User/F") != std::string::npos;
        };
        s.check = [](const Run &run) {
            if (!run.result.failed) {
                EXPECT_EQ(run.result.text, tav::kSuccessText);
            }
            EXPECT_EQ(tav::State().lastFolder, "");
            // Without faults the per-user folder is gone and the shared one
            // stays.
            if (!run.fake.FaultHit()) {
                EXPECT_FALSE(run.box.store().Exists(PerUserF()));
                EXPECT_TRUE(run.box.store().Exists(kSharedF + "\\signPri.key"));
            }
        };
        out.push_back(s);
    }
    {
        Scenario s{};
        s.name = "TAV_DelCert";
        s.arrange = [](Sandbox &, FakePlatform &, ToolkitPlan &) {};
        s.act = [] {
            Result r;
            r.value = TAV_DelCert();
            return r;
        };
        s.check = [](const Run &run) { EXPECT_EQ(run.result.value, 0); };
        out.push_back(s);
    }
    {
        Scenario s{};
        s.name = "TAV_VerifyPassword";
        s.arrange = [](Sandbox &box, FakePlatform &, ToolkitPlan &plan) {
            PutFolder(box, PerUserF(), kOldKey, kOldCert);
            plan.Output(SK_VERIFY, "CN=kim,O=Test");
        };
        s.act = [] { return PointerResult(TAV_VerifyPassword("F", "pw")); };
        s.ownCodes = {1106};
        s.toolkitExpect = {{SK_SET_SELECT, Fails(kInjected)}, {SK_VERIFY, Fails(kInjected)}};
        s.check = [](const Run &run) {
            if (!run.result.failed) {
                EXPECT_EQ(run.result.text, "CN=kim,O=Test");
            }
        };
        out.push_back(s);
    }
    {
        Scenario s{};
        s.name = "TAV_ChangePassword";
        s.arrange = [](Sandbox &box, FakePlatform &fake, ToolkitPlan &) {
            Connected();
            PutFolder(box, PerUserF(), kOldKey, kOldCert);
            fake.QueueReply("F$" + kBigKeyPem + "$" + kCertPem);
            fake.QueueReply("OK");
        };
        s.act = [] { return PointerResult(TAV_ChangePassword("user1", "old", "new")); };
        s.ownCodes = {1102, 1103, 1106};
        s.platformExpect = [](const FakePlatform &fake, size_t i) {
            // The download ends with its folder committed; faults up to
            // there are the download's (always ERR_FETCH), later ones the
            // upload's (always ERR_REGISTER).
            long committed = IndexOfOp(fake, Op::DirectoryCommit);
            bool upload = committed >= 0 && static_cast<long>(i) > committed;
            Expect e = upload ? UploadPlatformExpect(fake, i, 1102, 1102)
                              : DownloadPlatformExpect(fake, i, true);
            if (e.kind == Expect::Failure) e.code = upload ? 1102 : 1103;
            // Only the per-user root holds the folder: a read that fails has
            // no copy to fall back on.
            Op op = fake.Calls()[i].op;
            if (upload && (op == Op::PathExists || op == Op::FileOpenRead || op == Op::FileSize ||
                           op == Op::FileRead || op == Op::UserName)) {
                e = Fails(1102);
            }
            // A version query that fails during the download puts the new
            // pair under the shared root, which the upload does not find
            // first; during the upload it leaves no root to read from.
            if (op == Op::OsMajorVersion) e = upload ? Fails(1102) : Expect{};
            return e;
        };
        s.toolkitExpect = {{SK_PEM2BIN, Fails(1103)},
                           {SK_SET_SELECT, Fails(kInjected)},
                           {SK_PRESET_CONTEXT, Fails(kInjected)},
                           {SK_CHANGE_PWD, Fails(kInjected)},
                           {SK_BIN2PEM, Fails(1102)}};
        s.newKey = kBigKeyPem;
        s.newCert = kCertPem;
        s.mayDelete = [](const Run &run, const std::string &p) {
            return run.code == 1103 && EndsWith(p, "/F/signCert.der");
        };
        s.check = [](const Run &run) {
            CheckDownloadFiles(run, true);
            if (!run.result.failed) {
                EXPECT_EQ(run.result.text, "OK");
                CheckPayloadComplete(StorePayload(run.fake), "user1$F$", {kBigKeyPem, kOldKey},
                                     {kCertPem, kOldCert});
            }
            // A failure before the upload sends no store request.
            if (run.code != 1102 && run.result.failed) {
                EXPECT_EQ(StorePayload(run.fake), "");
            }
        };
        out.push_back(s);
    }
    for (int code : {0, 2501}) {
        Scenario s{};
        s.name = code ? "TAV_IsCertNew (toolkit code 2501)" : "TAV_IsCertNew";
        s.toolkitCode = code;
        s.arrange = [](Sandbox &box, FakePlatform &fake, ToolkitPlan &plan) {
            Connected();
            PutFolder(box, PerUserF(), kOldKey, kOldCert);
            PutFolder(box, kSharedF, kSharedKey, kSharedCert);
            plan.Output(SK_SET_SELECT, "DER-OF-F");
            plan.Output(SK_CERT_EXTRACT, "2026-06-25 12:00:00");  // ten days after now
            fake.QueueReply("OK");
        };
        s.act = [] {
            Result r;
            r.value = TAV_IsCertNew("user1", " F\t", " pw ");
            r.failed = r.value != 0 && r.value != 1 && r.value != 3;
            return r;
        };
        s.ownCodes = {1102, 1106};
        s.platformExpect = [](const FakePlatform &fake, size_t i) {
            return UploadPlatformExpect(fake, i, 1102, 1102, 4);
        };
        int selectResult = code == 2501 ? 5 : 6;
        int renewResult = code == 2501 ? 5 : 2;
        s.toolkitExpect = {{SK_EXPIRE_SKIP, Succeeds(1)},
                           {SK_SET_SELECT, Fails(kInjected, selectResult)},
                           {SK_CERT_EXTRACT, Fails(kInjected, 6)},
                           {SK_CERT_NEW, Fails(kInjected, renewResult)},
                           {SK_BIN2PEM, Fails(1102, 4)}};
        s.codeFirst = {SK_SET_SELECT, SK_CERT_NEW};
        s.check = [](const Run &run) {
            if (!run.result.failed) {
                EXPECT_EQ(run.result.value, 1);
                CheckPayloadComplete(StorePayload(run.fake), "user1$F$", {kOldKey, kSharedKey},
                                     {kOldCert, kSharedCert});
            }
            // The expiry check is on again, however the call ended.
            auto skips = Toolkit::CallsOf(SK_EXPIRE_SKIP);
            ASSERT_GE(skips.size(), 2u);
            EXPECT_EQ(skips.front().args[0], 1);
            EXPECT_EQ(skips.back().args[0], 0);
        };
        out.push_back(s);
    }
    {
        Scenario s{};
        s.name = "TAV_GetErrorCode";
        s.arrange = [](Sandbox &, FakePlatform &, ToolkitPlan &) {};
        s.act = [] {
            Result r;
            r.value = TAV_GetErrorCode();
            return r;
        };
        s.check = [](const Run &run) { EXPECT_EQ(run.result.value, kPriorCode); };
        out.push_back(s);
    }
    {
        Scenario s{};
        s.name = "TAV_GetErrorMsg";
        s.arrange = [](Sandbox &, FakePlatform &, ToolkitPlan &) {};
        s.act = [] { return PointerResult(TAV_GetErrorMsg()); };
        s.check = [](const Run &run) {
            EXPECT_FALSE(run.result.null);
            EXPECT_EQ(run.result.text, kPriorMessage);
        };
        out.push_back(s);
    }
    return out;
}

// The toolkit calls of a run that a sweep may make fail, in order.
std::vector<int> FallibleToolkitCalls() {
    std::vector<int> out;
    for (const auto &c : Toolkit::Calls()) {
        if (ToolkitCallCanFail(c.function)) out.push_back(c.function);
    }
    return out;
}

struct Outcome {
    bool reached = false;
    std::vector<int> toolkitCalls;  // of a run without a fault
};

bool IsMutating(Op op) {
    switch (op) {
    case Op::FileOpenWrite:
    case Op::FileOpenNew:
    case Op::FileReplace:
    case Op::DirectoryCommit:
    case Op::DirectoryCreate:
    case Op::FileDelete:
    case Op::DirectoryRemove:
        return true;
    default:
        return false;
    }
}

// One run of a scenario with the fault at position (0: none).
Outcome RunOnce(const Scenario &sc, Pass pass, int position,
                const std::vector<int> &cleanToolkitCalls) {
    Outcome outcome;
    tav::ResetStateForTesting();
    Toolkit::Reset();
    {
        Sandbox box;
        FakePlatform fake;
        ToolkitPlan plan;
        tav::ClientState &state = tav::State();
        tav::SetOutcome(kPriorCode, kPriorMessage);
        sc.arrange(box, fake, plan);

        Run run{sc, pass, position, box, fake, {}, {}, {}, 0, {}, false, 0, {}, -1, -1};
        if (pass == Pass::Toolkit && position > 0 &&
            position <= static_cast<int>(cleanToolkitCalls.size())) {
            int fn = cleanToolkitCalls[position - 1];
            int occurrence = 0;
            for (int i = 0; i < position; ++i) occurrence += cleanToolkitCalls[i] == fn;
            run.faultFunction = fn;
            run.injectedCode = sc.toolkitCode ? sc.toolkitCode : 7000 + position;
            run.injectedMessage = "toolkit fault " + std::to_string(position) + " %s%n";
            plan.FailOccurrence(fn, occurrence, run.injectedCode, run.injectedMessage.c_str());
        }
        run.before = box.Take();
        int descriptors = OpenDescriptorCount();
        size_t toolkitLogBefore = Toolkit::Calls().size();
        if (pass == Pass::Platform && position > 0) fake.FailNthCall(position);

        run.result = sc.act();

        run.after = box.Take();
        run.code = state.lastErrorCode;
        run.message = state.lastMessage;
        run.published = state.messagePublished;
        EXPECT_EQ(toolkitLogBefore, 0u);

        if (pass == Pass::Platform) {
            outcome.reached = fake.FaultHit();
            for (size_t i = 0; i < fake.Calls().size(); ++i) {
                if (fake.Calls()[i].failed) run.failedIndex = static_cast<long>(i);
            }
        } else if (run.faultFunction >= 0) {
            int occurrence = 0;
            for (int i = 0; i < position; ++i)
                occurrence += cleanToolkitCalls[i] == run.faultFunction;
            outcome.reached = static_cast<int>(Toolkit::CallsOf(run.faultFunction).size()) >=
                              occurrence;
        }
        if (position == 0) outcome.toolkitCalls = FallibleToolkitCalls();
        bool faulted = outcome.reached;

        SCOPED_TRACE(std::string(sc.name) + (pass == Pass::Platform ? ", platform" : ", toolkit") +
                     " fault at " + std::to_string(position) +
                     (faulted && pass == Pass::Platform
                          ? std::string(" (") + OpName(fake.Calls()[run.failedIndex].op) + " " +
                                fake.Calls()[run.failedIndex].path + ")"
                      : faulted ? std::string(" (") + Toolkit::Name(run.faultFunction) + ")"
                                : std::string(" (not reached)")));

        // --- Exactly one recorded outcome ---
        if (run.result.failed) {
            bool injected = run.injectedCode != 0 && faulted && run.code == run.injectedCode;
            EXPECT_TRUE(injected || sc.ownCodes.count(run.code)) << "code " << run.code;
            EXPECT_TRUE(run.published);
            if (injected) {
                EXPECT_EQ(run.message, run.injectedMessage);
            } else {
                const char *own = tav::OutcomeMessage(run.code);
                EXPECT_EQ(run.message, own ? own : "<none>");
            }
        } else {
            EXPECT_EQ(run.code, kPriorCode);
            EXPECT_TRUE(run.published);
            EXPECT_EQ(run.message, sc.successMessage ? sc.successMessage : kPriorMessage);
        }
        if (run.code == run.injectedCode && faulted) run.code = kInjected;

        // --- The outcome this fault should have led to ---
        Expect expect;
        if (!faulted) {
            expect = Succeeds();
        } else if (pass == Pass::Platform && sc.platformExpect) {
            expect = sc.platformExpect(fake, static_cast<size_t>(run.failedIndex));
        } else if (pass == Pass::Toolkit) {
            auto it = sc.toolkitExpect.find(run.faultFunction);
            if (it != sc.toolkitExpect.end()) expect = it->second;
        }
        if (expect.kind == Expect::Success) {
            EXPECT_FALSE(run.result.failed);
        }
        if (expect.kind == Expect::Failure) {
            EXPECT_TRUE(run.result.failed);
            EXPECT_EQ(run.code, expect.code) << "(" << kInjected << ": the injected code)";
        }
        if (expect.value >= 0) {
            EXPECT_EQ(run.result.value, expect.value);
        }

        // The toolkit's failure is read once: one message, one code, in the
        // order of the site.
        if (pass == Pass::Toolkit && faulted) {
            auto calls = Toolkit::Calls();
            std::vector<int> getters;
            for (const auto &c : calls) {
                if (!ToolkitCallCanFail(c.function)) getters.push_back(c.function);
            }
            bool recorded = run.code == kInjected ||
                            (expect.kind == Expect::Failure && expect.code != kInjected);
            if (recorded && expect.kind == Expect::Failure) {
                EXPECT_EQ(getters.size(), 2u);
                getters.resize(2, -1);
                bool codeFirst = sc.codeFirst.count(run.faultFunction) > 0;
                EXPECT_EQ(getters[0], codeFirst ? SK_GET_CODE : SK_GET_MESSAGE);
                EXPECT_EQ(getters[1], codeFirst ? SK_GET_MESSAGE : SK_GET_CODE);
            } else if (expect.kind == Expect::Success) {
                EXPECT_TRUE(getters.empty());
            }
        }

        // --- Nothing outside the store ---
        EXPECT_EQ(box.ChangedOutsideStore(run.before, run.after), std::vector<std::string>{});
        for (const auto &c : fake.Calls()) {
            if (!IsMutating(c.op)) continue;
            // An empty drive (no Windows directory) gives paths that name
            // nothing; everything else must lie in the store.
            bool namesNothing = !c.path.empty() && c.path[0] == ':';
            EXPECT_TRUE(namesNothing || box.WindowsPathInStore(c.path))
                << OpName(c.op) << " " << c.path
                << (c.path.find("\\\\") != std::string::npos
                        ? " (an empty component: Windows collapses the separators, so this names "
                          "a directory outside the store)"
                        : "");
            if (!c.path2.empty()) {
                EXPECT_TRUE(box.WindowsPathInStore(c.path2)) << c.path2;
            }
        }

        // --- No partial, emptied or temporary file ---
        for (const auto &[path, content] : run.after) {
            EXPECT_FALSE(IsWriteTemporaryFile(path, content == "<dir>")) << path;
            if (!box.InStore(path)) continue;
            bool key = EndsWith(path, "/signPri.key"), cert = EndsWith(path, "/signCert.der");
            if (!key && !cert) continue;
            auto it = run.before.find(path);
            bool same = it != run.before.end() && it->second == content;
            bool whole = content == (key ? sc.newKey : sc.newCert) && !content.empty();
            EXPECT_TRUE(same || whole) << path << " holds " << content.size() << " other bytes";
        }
        for (const auto &[path, content] : run.before) {
            if (!box.InStore(path) || run.after.count(path)) continue;
            EXPECT_TRUE(sc.mayDelete && sc.mayDelete(run, path)) << path << " was removed";
        }

        // --- Descriptors ---
        EXPECT_EQ(OpenDescriptorCount(), descriptors);

        if (sc.check) sc.check(run);
    }
    // --- Memory: everything the library still holds is released by a
    // reset; what is then unreachable has leaked.  A leak stays unreachable,
    // so every later check of the same process reports it again: the first
    // failing run is the one that leaked (ctest runs each scenario in a
    // process of its own). ---
    tav::ResetStateForTesting();
    Toolkit::Reset();
    if (LeakCheckAvailable()) {
        EXPECT_FALSE(LeaksNow()) << sc.name << " position " << position;
    }
    return outcome;
}

bool FaultedOp(const Run &run, Op op) {
    return run.failedIndex >= 0 && run.fake.Calls()[static_cast<size_t>(run.failedIndex)].op == op;
}

void PrintTo(const Scenario &s, std::ostream *os) { *os << s.name; }

class FaultSweep : public ::testing::TestWithParam<Scenario> {};

int g_totalPositions = 0;

TEST_P(FaultSweep, EveryFaultEndsInOneOutcomeAndAnIntactStore) {
    const Scenario &sc = GetParam();
    // A run without a fault reaches the success path and tells the
    // toolkit calls to sweep.
    Outcome clean = RunOnce(sc, Pass::Platform, 0, {});
    int platformPositions = 0;
    for (int k = 1; k < 10000; ++k) {
        Outcome o = RunOnce(sc, Pass::Platform, k, {});
        if (!o.reached) break;
        ++platformPositions;
        if (HasFatalFailure()) return;
    }
    int toolkitPositions = 0;
    for (int k = 1; k <= static_cast<int>(clean.toolkitCalls.size()) + 1; ++k) {
        Outcome o = RunOnce(sc, Pass::Toolkit, k, clean.toolkitCalls);
        if (!o.reached) break;
        ++toolkitPositions;
        if (HasFatalFailure()) return;
    }
    // Every toolkit call of the clean run was swept.
    EXPECT_EQ(toolkitPositions, static_cast<int>(clean.toolkitCalls.size()));
    g_totalPositions += platformPositions + toolkitPositions;
    printf("[ sweep    ] %-50s platform %3d, toolkit %2d fault positions%s\n", sc.name,
           platformPositions, toolkitPositions, LeakCheckAvailable() ? ", leak-checked" : "");
    RecordProperty("platform_positions", platformPositions);
    RecordProperty("toolkit_positions", toolkitPositions);
}

std::string ScenarioName(const ::testing::TestParamInfo<Scenario> &info) {
    std::string n;
    for (const char *p = info.param.name; *p; ++p) {
        char c = *p;
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) n += c;
        else if (!n.empty() && n.back() != '_') n += '_';
    }
    while (!n.empty() && n.back() == '_') n.pop_back();
    return n;
}

INSTANTIATE_TEST_SUITE_P(ExportedFunctions, FaultSweep, ::testing::ValuesIn(Scenarios()),
                         ScenarioName);

// The sum over all scenarios, printed once the suite has run.
class SweepTotal : public ::testing::EmptyTestEventListener {
    void OnTestProgramEnd(const ::testing::UnitTest &) override {
        if (g_totalPositions)
            printf("[ sweep    ] %d fault positions swept in all\n", g_totalPositions);
    }
};
const bool g_listener = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new SweepTotal);
    return true;
}();

}  // namespace
}  // namespace tavtest
