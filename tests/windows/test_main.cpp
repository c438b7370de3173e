// SPDX-License-Identifier: Apache-2.0
// test_main.cpp - the main of every Windows test program, in place of
// GoogleTest's gtest_main.cc (tests/windows/wine.cmake): the same main, and
// before it returns, a wait until no thread of the program is still
// starting.
//
// Wine 8 (i386) cannot end a process cleanly while one of its threads is
// still in its start-up: the thread's termination signal lands there, its
// handler faults, and the whole process dies of SIGSEGV after all its
// tests passed.  GoogleTest for Windows starts such a thread in every test
// program: the first time a thread uses one of its thread-locals (a
// SCOPED_TRACE, an assertion's result) it starts a thread that waits for
// that thread to end.  For the main thread that is during the first test,
// a few milliseconds before the program ends, and on a loaded machine the
// watcher is often not running yet (a C program that starts a thread and
// returns fails the same way).  Once a thread has started it is ended
// cleanly, wherever it waits; so the program waits for its threads to
// have started before it ends.
//
// A thread has started when it gets to its thread-attach notifications:
// the TLS callback below, which runs on every new thread before its own
// code, records it.
#include "test_main.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <tlhelp32.h>

#include <atomic>
#include <cstdio>

namespace tavtest {
namespace {

// The threads between their attach and detach notifications, by id (0:
// a free slot).  Written under the loader lock, read by the main thread.
constexpr int kSlots = 256;
std::atomic<DWORD> g_started[kSlots];

bool Started(DWORD id) {
    for (const auto &slot : g_started) {
        if (slot.load() == id) return true;
    }
    return false;
}

void NTAPI ThreadNotice(PVOID, DWORD reason, PVOID) {
    DWORD id = GetCurrentThreadId();
    if (reason == DLL_THREAD_ATTACH) {
        for (auto &slot : g_started) {
            DWORD free = 0;
            if (slot.compare_exchange_strong(free, id)) return;
        }
    } else if (reason == DLL_THREAD_DETACH) {
        for (auto &slot : g_started) {
            DWORD mine = id;
            if (slot.compare_exchange_strong(mine, 0)) return;
        }
    }
}

}  // namespace

int ThreadsStillStarting() {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return -1;
    THREADENTRY32 entry;
    entry.dwSize = sizeof entry;
    int count = 0;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID != GetCurrentProcessId()) continue;
        if (entry.th32ThreadID == GetCurrentThreadId()) continue;
        if (!Started(entry.th32ThreadID)) ++count;
    }
    CloseHandle(snapshot);
    return count;
}

bool AwaitThreadStartUps(unsigned timeoutMs) {
    DWORD begin = GetTickCount();
    for (;;) {
        int starting = ThreadsStillStarting();
        if (starting <= 0) return starting == 0;
        if (GetTickCount() - begin >= timeoutMs) return false;
        Sleep(1);
    }
}

}  // namespace tavtest

// The TLS callback: the C runtime's TLS directory takes every callback
// pointer placed between its .CRT$XLA and .CRT$XLZ.
__attribute__((section(".CRT$XLT"), used))
const PIMAGE_TLS_CALLBACK tav_thread_notice = tavtest::ThreadNotice;

int main(int argc, char **argv) {
    testing::InitGoogleTest(&argc, argv);
    int result = RUN_ALL_TESTS();
    // Generous: a thread still starting after this long is not one the
    // machine's load holds up, and the program ends anyway.
    if (!tavtest::AwaitThreadStartUps(10000)) {
        fprintf(stderr, "test_main: a thread of the program still starting after 10 s\n");
    }
    return result;
}
