// SPDX-License-Identifier: Apache-2.0
// The test helper that tells a write's temporary file from everything
// else a store may hold; the checks for leftovers stand on it.
#include <gtest/gtest.h>

#include "write_temporary.h"

namespace tavtest {
namespace {

TEST(WriteTemporaryTest, OnlyTheWritesOwnFilesCount) {
    const struct {
        const char *path;
        bool isDirectory;
        TemporaryOf of;
        bool expected;
    } cases[] = {
        {"C:\\Program Files\\NPKI\\SignKorea\\User\\~tav-write-0000001f.tmp", false,
         TemporaryOf::Either, true},
        {"/tmp/drive/c/Program Files/~tav-write-ABCDEF01.tmp", false, TemporaryOf::Either, true},
        {"~tav-write-00000000.tmp", false, TemporaryOf::Library, true},
        {"/drive/c/.skc-write-00c0ffee.tmp", false, TemporaryOf::Either, true},
        {"/drive/c/.skc-write-00c0ffee.tmp", false, TemporaryOf::StandIn, true},
        // The other writer's name when one is asked for.
        {"/drive/c/.skc-write-00c0ffee.tmp", false, TemporaryOf::Library, false},
        {"C:\\User\\~tav-write-00000000.tmp", false, TemporaryOf::StandIn, false},
        // A certificate folder named like one, as a directory or as a
        // component above a file.
        {"C:\\User\\~tav-write-00000000.tmp\\", false, TemporaryOf::Either, false},
        {"C:\\User\\~tav-write-00000000.tmp", true, TemporaryOf::Either, false},
        {"C:\\User\\~tav-write-00000000.tmp\\signPri.key", false, TemporaryOf::Either, false},
        {"/u/~tav-write-00000000.tmp/signCert.der", false, TemporaryOf::Either, false},
        // Near misses.
        {"C:\\User\\~tav-write-0000000.tmp", false, TemporaryOf::Either, false},
        {"C:\\User\\~tav-write-000000000.tmp", false, TemporaryOf::Either, false},
        {"C:\\User\\~tav-write-0000000g.tmp", false, TemporaryOf::Either, false},
        {"C:\\User\\~tav-write-00000000.tmpx", false, TemporaryOf::Either, false},
        {"C:\\User\\x~tav-write-00000000.tmp", false, TemporaryOf::Either, false},
        {"C:\\User\\skc-write-00000000.tmp", false, TemporaryOf::Either, false},
        {"", false, TemporaryOf::Either, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(IsWriteTemporaryFile(c.path, c.isDirectory, c.of), c.expected);
    }
}

}  // namespace
}  // namespace tavtest
