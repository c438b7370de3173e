// SPDX-License-Identifier: Apache-2.0
// test_program_test.cpp - the wait the Windows test programs make before
// they end (test_main.cpp): which threads count as still starting.
#include <gtest/gtest.h>

#include <windows.h>

#include "test_main.h"

namespace tavtest {
namespace {

DWORD WINAPI WaitForEvent(LPVOID event) {
    WaitForSingleObject(static_cast<HANDLE>(event), INFINITE);
    return 0;
}

TEST(ThreadStartUps, AThreadCountsUntilItHasStartedAndNotWhileItRunsOrOnceItEnded) {
    // GoogleTest's own watcher of this thread, started by the trace.
    SCOPED_TRACE("GoogleTest's per-thread state in use");
    ASSERT_TRUE(AwaitThreadStartUps(10000));
    EXPECT_EQ(ThreadsStillStarting(), 0);

    HANDLE end = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(end, nullptr);
    HANDLE thread = CreateThread(nullptr, 0, WaitForEvent, end, CREATE_SUSPENDED, nullptr);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(ThreadsStillStarting(), 1) << "created, never run";
    EXPECT_FALSE(AwaitThreadStartUps(100));

    ResumeThread(thread);
    EXPECT_TRUE(AwaitThreadStartUps(10000));
    EXPECT_EQ(ThreadsStillStarting(), 0) << "running, waiting for its event";

    SetEvent(end);
    EXPECT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
    CloseHandle(thread);
    CloseHandle(end);
    EXPECT_EQ(ThreadsStillStarting(), 0) << "ended";
}

}  // namespace
}  // namespace tavtest
