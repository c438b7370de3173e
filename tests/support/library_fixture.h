/*
 * SPDX-License-Identifier: Apache-2.0
 *
 * library_fixture.h - the fixture most library tests start from: the fake
 * platform installed, ClientState as at load, the toolkit script reset.
 */
#ifndef TAV_TESTS_LIBRARY_FIXTURE_H
#define TAV_TESTS_LIBRARY_FIXTURE_H

#include <gtest/gtest.h>

#include <string>

#include "core/client_state.h"
#include "core/outcome.h"
#include "fake_platform.h"
#include "tav_client.h"
#include "toolkit_script.h"

namespace tavtest {

class LibraryTest : public ::testing::Test {
  protected:
    LibraryTest() {
        tav::ResetStateForTesting();
        Toolkit::Reset();
    }
    ~LibraryTest() override {
        tav::ResetStateForTesting();
        Toolkit::Reset();
    }

    // Starts one case of a table afresh: ClientState as at load, the
    // toolkit script reset, no platform call recorded and nothing left to
    // receive.
    void NextCase() {
        tav::ResetStateForTesting();
        Toolkit::Reset();
        fake.ClearCalls();
        fake.recvPieces_.clear();
    }

    // As after a successful TAV_Connect.
    void Connected() { tav::State().serverSocket = FakePlatform::kSocket; }

    // The recorded outcome, for comparisons.
    static int Code() { return TAV_GetErrorCode(); }
    static std::string Message() {
        const char *m = TAV_GetErrorMsg();
        return m ? m : "<null>";
    }
    static std::string Own(int code) { return tav::OutcomeMessage(code); }

    FakePlatform fake;
};

}  // namespace tavtest

#endif  // TAV_TESTS_LIBRARY_FIXTURE_H
