// SPDX-License-Identifier: Apache-2.0
// dll_main_test.cpp - the DLL entry point's decisions, with the fake
// platform in place: which notifications start the socket layer, and that
// a socket layer that will not start fails the load.
#include <gtest/gtest.h>

#include <windows.h>

#include "core/client_state.h"
#include "fake_platform.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved);

namespace tavtest {
namespace {

struct EntryCase {
    const char *name;
    DWORD reason;
    bool startupFails;
    BOOL result;
    int startups;
};

class DllEntry : public ::testing::TestWithParam<EntryCase> {};

TEST_P(DllEntry, StartsTheSocketLayerOnlyAtProcessAttach) {
    const EntryCase &c = GetParam();
    FakePlatform fake;
    if (c.startupFails) fake.FailOp(Op::SocketStartup);
    EXPECT_EQ(DllMain(nullptr, c.reason, nullptr), c.result);
    EXPECT_EQ(fake.CountOf(Op::SocketStartup), c.startups);
    // Nothing else of the library's runs at load.
    EXPECT_EQ(static_cast<int>(fake.Calls().size()), c.startups);
}

INSTANTIATE_TEST_SUITE_P(
    Reasons, DllEntry,
    ::testing::Values(EntryCase{"ProcessAttach", DLL_PROCESS_ATTACH, false, TRUE, 1},
                      EntryCase{"ProcessAttachWithoutSockets", DLL_PROCESS_ATTACH, true, FALSE, 1},
                      EntryCase{"ProcessDetach", DLL_PROCESS_DETACH, true, TRUE, 0},
                      EntryCase{"ThreadAttach", DLL_THREAD_ATTACH, true, TRUE, 0},
                      EntryCase{"ThreadDetach", DLL_THREAD_DETACH, true, TRUE, 0}),
    [](const auto &info) { return std::string(info.param.name); });

// At the end of the process the connection's handle is dropped, never
// closed from the loader's notification; when the host unloads the library
// the connection is left for the state's end to close.
TEST(DllDetach, ProcessEndDropsAnOpenConnectionWithoutCallingOut) {
    FakePlatform fake;
    tav::ResetStateForTesting();
    tav::State().serverSocket = FakePlatform::kSocket;
    int marker = 0;
    EXPECT_EQ(DllMain(nullptr, DLL_PROCESS_DETACH, &marker), TRUE);
    EXPECT_EQ(tav::State().serverSocket, 0u);
    EXPECT_TRUE(fake.Calls().empty());

    tav::State().serverSocket = FakePlatform::kSocket;
    EXPECT_EQ(DllMain(nullptr, DLL_PROCESS_DETACH, nullptr), TRUE);
    EXPECT_EQ(tav::State().serverSocket, FakePlatform::kSocket);
    EXPECT_TRUE(fake.Calls().empty());
    tav::ResetStateForTesting();
}

}  // namespace
}  // namespace tavtest
