// SPDX-License-Identifier: Apache-2.0
// tav --timeout: the time limit reaches the library of the tav process, so
// a server that accepts and never answers makes tav fail instead of hang.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/wait.h>

#include <string>

#include "script_server.h"

namespace tavtest {
namespace {

// Runs tav under coreutils' timeout, so a tav that never returns ends
// after a generous while (exit 124) instead of hanging the test.
int RunTav(const std::string &arguments) {
    std::string command = "TAV_ACCESS_CODE=CODE-1234 timeout 30 " TAV_BINARY " " + arguments +
                          " </dev/null >/dev/null 2>&1";
    int status = system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(TavTimeout, SilentServerMakesTavFailWithItsReportedFailure) {
    ServerStep silent;  // reads the handshake, answers nothing
    ServerStep waits;
    ScriptServer server({silent, waits});
    const std::string at = "--server 127.0.0.1:" + std::to_string(server.port());
    EXPECT_EQ(RunTav("--timeout 1 get-cert kim " + at), 1);
}

TEST(TavTimeout, OnlyWholeSecondsAreTaken) {
    for (const char *bad : {"abc", "-1", "1.5", "", "2147484", "99999999999"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(RunTav(std::string("--timeout '") + bad + "' get-cert kim --server 127.0.0.1:1"),
                  2);
    }
    EXPECT_EQ(RunTav("get-cert kim --server 127.0.0.1:1 --timeout"), 2);
}

}  // namespace
}  // namespace tavtest
