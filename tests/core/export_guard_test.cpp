// SPDX-License-Identifier: Apache-2.0
// No exception leaves an exported function: an allocation that fails
// inside an operation, or a platform call that throws, ends it with its
// failure result and the code of the step it reached, and recording that
// code needs no memory at all.
//
// This program replaces the global allocation functions, so that a test
// can make allocations from a given size on fail (a long toolkit message
// whose copy cannot be made) or every allocation fail.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <functional>
#include <new>
#include <string>
#include <vector>

#include "store_fixture.h"

namespace {

// 0: no limit; otherwise allocations of at least this many bytes fail.
size_t g_failFrom = 0;

void *Allocate(size_t size) {
    if (g_failFrom != 0 && size >= g_failFrom) return nullptr;
    return malloc(size ? size : 1);
}

}  // namespace

// GCC takes free() in an operator delete for a mismatch; here operator new
// is malloc().
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void *operator new(size_t size) {
    void *p = Allocate(size);
    if (!p) throw std::bad_alloc();
    return p;
}
void *operator new[](size_t size) { return operator new(size); }
void *operator new(size_t size, const std::nothrow_t &) noexcept { return Allocate(size); }
void *operator new[](size_t size, const std::nothrow_t &) noexcept { return Allocate(size); }
void operator delete(void *p) noexcept { free(p); }
void operator delete[](void *p) noexcept { free(p); }
void operator delete(void *p, size_t) noexcept { free(p); }
void operator delete[](void *p, size_t) noexcept { free(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { free(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { free(p); }
#pragma GCC diagnostic pop

namespace tavtest {
namespace {

// Allocations of at least `bytes` fail while this lives (1: all of them).
class AllocationLimit {
  public:
    explicit AllocationLimit(size_t bytes) { g_failFrom = bytes; }
    ~AllocationLimit() { g_failFrom = 0; }
    AllocationLimit(const AllocationLimit &) = delete;
    AllocationLimit &operator=(const AllocationLimit &) = delete;
};

// A toolkit message far longer than lastMessage's room, and a limit that
// fails its copy (and nothing of the ordinary work of the calls).
constexpr size_t kLongMessage = 1u << 20;
constexpr size_t kCopyFails = kLongMessage / 2;

class ExportGuardTest : public StoreTest {
  protected:
    // The first call of op throws, as an allocation deep inside would.
    void ThrowAt(Op op) { ThrowAtCall(op, 1); }
    // The n-th call of op throws.
    void ThrowAtCall(Op op, int n) {
        thrown_ = false;
        fake.beforeCall = [this, op, n, seen = 0](const PlatformCall &call) mutable {
            if (call.op == op && ++seen == n) {
                thrown_ = true;
                throw std::bad_alloc();
            }
        };
    }
    bool thrown_ = false;  // the platform call threw
};

TEST_F(ExportGuardTest, EveryGuardedExportTurnsAnExceptionIntoAFailure) {
    struct Case {
        const char *name;
        Op throwing;
        std::function<bool()> call;  // true when the result reports failure
        int code;
    } cases[] = {
        {"TAV_Init", Op::AccessCode, [] { return TAV_Init() == nullptr; }, 1111},
        {"TAV_GetCert", Op::WindowsDirectory, [] { return TAV_GetCert("u") == nullptr; }, 1103},
        {"TAV_SetCert", Op::PathExists, [] { return TAV_SetCert("u", "F", "") == nullptr; }, 1101},
        {"TAV_ChangePassword download", Op::WindowsDirectory,
         [] { return TAV_ChangePassword("u", "a", "b") == nullptr; }, 1103},
        {"TAV_IsCertNew", Op::LocalNow, [] { return TAV_IsCertNew("u", "F", "pw") == 6; }, 1106},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        NextCase();
        Connected();
        fake.QueueReply("F$K$T");
        ThrowAt(c.throwing);
        EXPECT_TRUE(c.call());
        fake.beforeCall = nullptr;
        EXPECT_TRUE(thrown_);
        EXPECT_EQ(Code(), c.code);
        EXPECT_EQ(Message(), Own(c.code));
    }
}

TEST_F(ExportGuardTest, RenewalSwitchesTheExpiryCheckOnAgainAfterAnException) {
    PutFolder(store.SharedFolder("F"), "K", "C");
    Toolkit::Output(SK_CERT_EXTRACT, "2026-06-20 00:00:00");  // within 30 days
    fake.QueueReply("OK");
    ThrowAt(Op::PathExists);  // inside the upload after the renewal
    // Renewed, the upload failed: not "select again".
    EXPECT_EQ(TAV_IsCertNew("u", "F", "pw"), 4);
    fake.beforeCall = nullptr;
    EXPECT_EQ(Code(), 1102);
    auto skips = Toolkit::CallsOf(SK_EXPIRE_SKIP);
    ASSERT_EQ(skips.size(), 2u);
    EXPECT_EQ(skips[0].args[0], 1);
    EXPECT_EQ(skips[1].args[0], 0);
    EXPECT_EQ(Toolkit::CallsOf(SK_CERT_NEW).size(), 1u);
}

// The nine exports that reach a platform call or the toolkit, each with a
// platform call that throws and with a toolkit failure whose message
// cannot be copied, at every step whose ending differs: the failure result
// and the code of the export's rule for that step, that code's own
// message, and nothing thrown at the host.
TEST_F(ExportGuardTest, EveryExportEndsAnExceptionByItsRule) {
    constexpr int kPriorCode = 4242;
    constexpr int kNone = 0;  // nothing recorded: the prior outcome stays
    enum Fault { Platform, ToolkitMessage };
    struct Case {
        const char *name;
        Fault fault;
        Op op;        // Platform: the call that throws ...
        int nth;      // ... its n-th occurrence
        int toolkit;  // ToolkitMessage: the toolkit call that fails
        // The call; pointer results as 0 (null) or 1.
        std::function<long long()> call;
        long long result;
        int code;
        tav::SocketHandle socketAfter;
    } cases[] = {
        {"TAV_Connect: socket layer", Platform, Op::SocketStartup, 1, -1,
         [] { return TAV_Connect("127.0.0.1", 7001); }, 0, 1002, FakePlatform::kSocket},
        {"TAV_Connect: socket creation", Platform, Op::SocketCreate, 1, -1,
         [] { return TAV_Connect("127.0.0.1", 7001); }, 0, 1003, 0},
        {"TAV_Connect: connect", Platform, Op::SocketConnect, 1, -1,
         [] { return TAV_Connect("127.0.0.1", 7001); }, 0, 1001, 0},
        {"TAV_Init: access code", Platform, Op::AccessCode, 1, -1,
         [] { return TAV_Init() != nullptr; }, 0, 1111, FakePlatform::kSocket},
        {"TAV_Init: context", ToolkitMessage, Op::LocalNow, 0, SK_INIT_CONTEXT,
         [] { return TAV_Init() != nullptr; }, 0, 1111, FakePlatform::kSocket},
        {"TAV_Disconnect: socket layer", Platform, Op::SocketCleanup, 1, -1,
         [] { return TAV_Disconnect(); }, 1, kNone, 0},
        {"TAV_Disconnect: close", Platform, Op::SocketClose, 1, -1, [] { return TAV_Disconnect(); },
         1, kNone, 0},
        {"TAV_GetCert: drive", Platform, Op::WindowsDirectory, 1, -1,
         [] { return TAV_GetCert("u") != nullptr; }, 0, 1103, FakePlatform::kSocket},
        {"TAV_GetCert: conversion", ToolkitMessage, Op::LocalNow, 0, SK_PEM2BIN,
         [] { return TAV_GetCert("u") != nullptr; }, 0, 1103, FakePlatform::kSocket},
        {"TAV_SetCert: reading", Platform, Op::PathExists, 1, -1,
         [] { return TAV_SetCert("u", "F", "") != nullptr; }, 0, 1101, FakePlatform::kSocket},
        {"TAV_SetCert: conversion", ToolkitMessage, Op::LocalNow, 0, SK_BIN2PEM,
         [] { return TAV_SetCert("u", "F", "") != nullptr; }, 0, 1101, FakePlatform::kSocket},
        {"TAV_LocalDelCert: drive", Platform, Op::WindowsDirectory, 1, -1,
         [] { return TAV_LocalDelCert(nullptr, "F") != nullptr; }, 0, 1106, FakePlatform::kSocket},
        {"TAV_LocalDelCert: deletion", Platform, Op::FileDelete, 1, -1,
         [] { return TAV_LocalDelCert(nullptr, "F") != nullptr; }, 0, 1106, FakePlatform::kSocket},
        {"TAV_VerifyPassword: selection", ToolkitMessage, Op::LocalNow, 0, SK_SET_SELECT,
         [] { return TAV_VerifyPassword("F", "pw") != nullptr; }, 0, 1106, FakePlatform::kSocket},
        {"TAV_VerifyPassword: verification", ToolkitMessage, Op::LocalNow, 0, SK_VERIFY,
         [] { return TAV_VerifyPassword("F", "pw") != nullptr; }, 0, 1106, FakePlatform::kSocket},
        {"TAV_ChangePassword: download", Platform, Op::WindowsDirectory, 1, -1,
         [] { return TAV_ChangePassword("u", "a", "b") != nullptr; }, 0, 1103,
         FakePlatform::kSocket},
        {"TAV_ChangePassword: download's conversion", ToolkitMessage, Op::LocalNow, 0, SK_PEM2BIN,
         [] { return TAV_ChangePassword("u", "a", "b") != nullptr; }, 0, 1103,
         FakePlatform::kSocket},
        {"TAV_ChangePassword: password change", ToolkitMessage, Op::LocalNow, 0, SK_CHANGE_PWD,
         [] { return TAV_ChangePassword("u", "a", "b") != nullptr; }, 0, 1106,
         FakePlatform::kSocket},
        {"TAV_ChangePassword: upload's send", Platform, Op::SocketSend, 3, -1,
         [] { return TAV_ChangePassword("u", "a", "b") != nullptr; }, 0, 1102,
         FakePlatform::kSocket},
        {"TAV_ChangePassword: upload's conversion", ToolkitMessage, Op::LocalNow, 0, SK_BIN2PEM,
         [] { return TAV_ChangePassword("u", "a", "b") != nullptr; }, 0, 1102,
         FakePlatform::kSocket},
        {"TAV_IsCertNew: clock", Platform, Op::LocalNow, 1, -1,
         [] { return TAV_IsCertNew("u", "F", "pw"); }, 6, 1106, FakePlatform::kSocket},
        {"TAV_IsCertNew: selection", ToolkitMessage, Op::LocalNow, 0, SK_SET_SELECT,
         [] { return TAV_IsCertNew("u", "F", "pw"); }, 6, 1106, FakePlatform::kSocket},
        {"TAV_IsCertNew: parsing", ToolkitMessage, Op::LocalNow, 0, SK_CERT_EXTRACT,
         [] { return TAV_IsCertNew("u", "F", "pw"); }, 6, 1106, FakePlatform::kSocket},
        {"TAV_IsCertNew: renewal", ToolkitMessage, Op::LocalNow, 0, SK_CERT_NEW,
         [] { return TAV_IsCertNew("u", "F", "pw"); }, 6, 1106, FakePlatform::kSocket},
        {"TAV_IsCertNew: upload's reading", Platform, Op::PathExists, 1, -1,
         [] { return TAV_IsCertNew("u", "F", "pw"); }, 4, 1102, FakePlatform::kSocket},
        {"TAV_IsCertNew: upload's conversion", ToolkitMessage, Op::LocalNow, 0, SK_BIN2PEM,
         [] { return TAV_IsCertNew("u", "F", "pw"); }, 4, 1102, FakePlatform::kSocket},
    };
    const std::string longMessage(kLongMessage, 'm');
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        NextCase();
        fake.beforeCall = nullptr;
        Connected();
        tav::SetOutcome(kPriorCode, "an earlier outcome");
        PutFolder(store.SharedFolder("F"), "KEY", "CERT");
        store.Write(store.SharedFolder("F") + "\\CaPubs", "CA");
        Toolkit::Output(SK_SET_SELECT, "DER");
        Toolkit::Output(SK_CERT_EXTRACT, "2026-06-20 00:00:00");  // within 30 days
        fake.QueueReply("F$KEYPEM$CERTPEM");                      // a download's reply ...
        fake.QueueReply("OK");                                    // ... and an upload's

        bool threw = false;
        long long result = -1;
        if (c.fault == Platform) {
            ThrowAtCall(c.op, c.nth);
            try {
                result = c.call();
            } catch (...) {
                threw = true;
            }
            fake.beforeCall = nullptr;
        } else {
            Toolkit::FailNext(c.toolkit, 77, longMessage.c_str());
            AllocationLimit limit(kCopyFails);
            try {
                result = c.call();
            } catch (...) {
                threw = true;
            }
        }
        EXPECT_FALSE(threw) << "an exception reached the host";
        if (threw) continue;
        // The fault was reached: the case tests what it says.
        if (c.fault == Platform) {
            EXPECT_TRUE(thrown_);
        } else {
            EXPECT_EQ(Toolkit::CallsOf(c.toolkit).size(), 1u);
            EXPECT_EQ(Toolkit::CallsOf(SK_GET_MESSAGE).size(), 1u);
        }
        EXPECT_EQ(result, c.result);
        if (c.code == kNone) {
            EXPECT_EQ(Code(), kPriorCode);
            EXPECT_EQ(Message(), "an earlier outcome");
        } else {
            EXPECT_EQ(Code(), c.code);
            EXPECT_EQ(Message(), Own(c.code));
        }
        EXPECT_EQ(tav::State().serverSocket, c.socketAfter);
        // The renewal check switches the toolkit's expiry check on again,
        // however it ended.
        auto skips = Toolkit::CallsOf(SK_EXPIRE_SKIP);
        if (!skips.empty()) {
            EXPECT_EQ(skips.front().args[0], 1);
            EXPECT_EQ(skips.back().args[0], 0);
        }
        bool pastTheSwitch = !(c.fault == Platform && c.op == Op::LocalNow);
        if (std::string(c.name).rfind("TAV_IsCertNew", 0) == 0 && pastTheSwitch) {
            EXPECT_EQ(skips.size(), 2u);
        }
    }
}

// A connect that an exception ends after its socket exists closes that
// socket, like a refused connect.
TEST_F(ExportGuardTest, ConnectClosesTheSocketItOpened) {
    tav::State().serverSocket = 0;  // no earlier connection to close
    ThrowAt(Op::SocketConnect);
    EXPECT_EQ(TAV_Connect("127.0.0.1", 7001), 0);
    fake.beforeCall = nullptr;
    auto closes = fake.CallsOf(Op::SocketClose);
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0].handle, static_cast<long long>(FakePlatform::kSocket));
    EXPECT_EQ(tav::State().serverSocket, 0u);
}

// The path that reports a failure cannot fail: with no memory to be had,
// every code of the table is still recorded with its message.
TEST_F(ExportGuardTest, RecordingAnOwnCodeNeedsNoMemory) {
    for (int i = 0; i < tav::kOutcomeTableSize; ++i) {
        const tav::OutcomeEntry &e = tav::kOutcomeTable[i];
        SCOPED_TRACE(e.code);
        bool threw = false;
        {
            AllocationLimit none(1);
            try {
                tav::SetOutcome(e.code);
            } catch (...) {
                threw = true;
            }
        }
        EXPECT_FALSE(threw);
        EXPECT_EQ(Code(), e.code);
        EXPECT_EQ(Message(), e.message);
    }
}

// An export whose failure is found without memory still reports it: here
// the removal with no folder to remove.
TEST_F(ExportGuardTest, AFailureFoundWithoutMemoryIsStillReported) {
    bool threw = false;
    const char *result = "not called";
    {
        AllocationLimit none(1);
        try {
            result = TAV_LocalDelCert(nullptr, "");
        } catch (...) {
            threw = true;
        }
    }
    EXPECT_FALSE(threw);
    EXPECT_EQ(result, nullptr);
    EXPECT_EQ(Code(), 1106);
    EXPECT_EQ(Message(), Own(1106));
}

// The pointer TAV_GetErrorMsg handed out shows each later outcome of the
// library's own; a toolkit message longer than the room moves it once.
TEST_F(ExportGuardTest, ThePublishedPointerShowsTheLatestOwnText) {
    tav::SetOutcome(tav::ERR_CONNECT);
    const char *held = TAV_GetErrorMsg();
    for (int i = 0; i < tav::kOutcomeTableSize; ++i) {
        tav::SetOutcome(tav::kOutcomeTable[i].code);
        EXPECT_EQ(TAV_GetErrorMsg(), held);
        EXPECT_STREQ(held, tav::kOutcomeTable[i].message);
    }
    const std::string longMessage(300, 'x');
    Toolkit::FailNext(SK_VERIFY, 12, longMessage.c_str());
    EXPECT_EQ(TAV_VerifyPassword("F", "pw"), nullptr);
    EXPECT_EQ(Message(), longMessage);
    const char *moved = TAV_GetErrorMsg();
    tav::SetOutcome(tav::ERR_FETCH);
    EXPECT_EQ(TAV_GetErrorMsg(), moved);
    EXPECT_STREQ(moved, Own(1103).c_str());
}

}  // namespace
}  // namespace tavtest
