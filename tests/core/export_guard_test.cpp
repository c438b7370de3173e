// No exception leaves an exported function: an allocation that fails
// inside an operation ends it with its failure result and an outcome.
#include <gtest/gtest.h>

#include <new>

#include "store_fixture.h"

namespace tavtest {
namespace {

class ExportGuardTest : public StoreTest {
  protected:
    // The first call of op throws, as an allocation deep inside would.
    void ThrowAt(Op op) {
        fake.beforeCall = [op, thrown = false](const PlatformCall &call) mutable {
            if (call.op == op && !thrown) {
                thrown = true;
                throw std::bad_alloc();
            }
        };
    }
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
        tav::ResetStateForTesting();
        Connected();
        Toolkit::Reset();
        fake.recvPieces_.clear();
        fake.QueueReply("F$K$T");
        ThrowAt(c.throwing);
        EXPECT_TRUE(c.call());
        fake.beforeCall = nullptr;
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

}  // namespace
}  // namespace tavtest
