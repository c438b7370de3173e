/*
 * SPDX-License-Identifier: Apache-2.0
 *
 * test_main.h - the main of every Windows test program (test_main.cpp):
 * GoogleTest's, and before the program ends, a wait for the threads still
 * starting.
 */
#ifndef TAV_TESTS_WINDOWS_TEST_MAIN_H
#define TAV_TESTS_WINDOWS_TEST_MAIN_H

namespace tavtest {

// The threads of this process beside the calling one that have not yet
// finished starting (not yet reached their thread-attach notifications) or
// have already ended theirs and not yet gone; -1 when the system gives no
// list of threads.
int ThreadsStillStarting();

// Waits, at most timeoutMs milliseconds, until ThreadsStillStarting() is
// 0; false when the time ran out first.
bool AwaitThreadStartUps(unsigned timeoutMs);

}  // namespace tavtest

#endif  // TAV_TESTS_WINDOWS_TEST_MAIN_H
