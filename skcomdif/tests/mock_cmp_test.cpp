// SPDX-License-Identifier: Apache-2.0
// mock_cmp_test.cpp - runs mock_cmp_inner inside a private network
// namespace (unshare -n, loopback brought up), where OpenSSL's mock CMP
// server may bind every interface without reaching any real network.
// Skips, saying why, where the machine does not allow the namespace.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <string>

namespace {

std::string RunShell(const std::string &command, int *status) {
    std::string output;
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe) {
        *status = -1;
        return output;
    }
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    *status = pclose(pipe);
    return output;
}

TEST(OpenSslMockCmpServer, RenewalInsideAPrivateNetworkNamespace) {
    int status = 0;
    std::string probe = RunShell("unshare -n sh -c 'ip link set lo up' 2>&1", &status);
    if (status != 0) {
        GTEST_SKIP() << "a private network namespace cannot be made here (unshare -n: " << probe
                     << "); the mock server must not bind every interface outside one";
    }
    RunShell("openssl cmp -help 2>&1", &status);
    if (WEXITSTATUS(status) != 0 && WEXITSTATUS(status) != 1)
        GTEST_SKIP() << "no openssl cmp command";

    std::string output = RunShell(std::string("unshare -n sh -c 'ip link set lo up && exec ") +
                                      SKCOMDIF_MOCK_INNER + "' 2>&1",
                                  &status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    EXPECT_NE(output.find("[  PASSED  ] 3 tests."), std::string::npos) << output;
    EXPECT_EQ(output.find("SKIPPED"), std::string::npos) << output;
}

}  // namespace
