// SPDX-License-Identifier: Apache-2.0
// The scripted toolkit's record of calls stays bounded however long its
// host runs, and still holds the latest calls in order.
#include <gtest/gtest.h>

#include "scripted_toolkit.h"

namespace {

TEST(CallRecordTest, KeepsTheLatestCallsOnly) {
    skscript_reset();
    const int calls = 10000;
    for (int i = 0; i < calls; ++i) sk_if_SetExipreCheckSkip(i);
    int kept = skscript_call_count();
    EXPECT_GT(kept, 100);   // enough for any one test to read back
    EXPECT_LE(kept, 1000);  // and no more: a record holds a whole CertSelect
    EXPECT_EQ(skscript_dropped_calls(), calls - kept);
    for (int i = 0; i < kept; ++i) {
        const SkCall *c = skscript_call(i);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->function, SK_EXPIRE_SKIP);
        EXPECT_EQ(c->args[0], calls - kept + i) << i;
    }
    EXPECT_EQ(skscript_call(kept), nullptr);

    // A reset starts the record afresh.
    skscript_reset();
    EXPECT_EQ(skscript_call_count(), 0);
    EXPECT_EQ(skscript_dropped_calls(), 0);
    sk_if_CleanUp(7);
    ASSERT_EQ(skscript_call_count(), 1);
    EXPECT_EQ(skscript_call(0)->function, SK_CLEANUP);
    EXPECT_EQ(skscript_call(0)->args[0], 7);
}

// A reused record carries nothing of the call it replaced.
TEST(CallRecordTest, AReusedRecordStartsEmpty) {
    skscript_reset();
    CertSelect select{};
    select.folderName[0] = 'F';
    for (int i = 0; i < 2000; ++i) sk_if_VerifyPassword(&select);
    for (int i = 0; i < 2000; ++i) sk_if_SetExipreCheckSkip(1);
    for (int i = 0; i < skscript_call_count(); ++i) {
        const SkCall *c = skscript_call(i);
        EXPECT_EQ(c->function, SK_EXPIRE_SKIP);
        EXPECT_EQ(c->hasSelect, 0);
        EXPECT_EQ(c->selectPointer, nullptr);
    }
}

}  // namespace
