// SPDX-License-Identifier: Apache-2.0
// win32_platform_test.cpp - the real Win32 platform table under Wine: the
// system answers each prefix must give, the access code from the live
// environment and the registry, descriptor-level files and directories on
// the real drive, sockets over Winsock, and the clock.
//
// Runs in both prefixes; TAV_EXPECT_OS_MAJOR and TAV_EXPECT_USER say what
// the prefix must report (tests/windows/wine.cmake).
#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "fake_platform.h"
#include "platform/platform.h"
#include "script_server.h"
#include "store/store.h"
#include "win32_test_support.h"

namespace tavtest {
namespace {

// Checks the real platform table against live Windows services: system queries, the access code
// and time limit lookups, files and directories, Winsock sockets and the clock. Tests call through
// Os() and compare the answers with direct Win32 calls or with values they set up themselves. The
// settings fixtures wipe the environment variable and registry values before and after a test, the
// file tests work in a scratch directory of their own, and the socket tests connect to a script
// server on the loopback address.
const tav::TavPlatform &Os() { return tav::SystemPlatform(); }

// --- System information ---------------------------------------------------

TEST(Win32SystemInfo, WindowsDirectoryIsOnDriveC) {
    char buffer[260] = {};
    unsigned n = Os().windowsDirectory(buffer, sizeof buffer);
    ASSERT_GT(n, 0u);
    EXPECT_EQ(n, strlen(buffer));
    EXPECT_EQ(lstrcmpiA(buffer, "C:\\windows"), 0) << buffer;
    // The drive comes back as the bare letter, without the colon or backslash that follow it in
    // the directory path.
    EXPECT_EQ(tav::WindowsDrive(), "C");
}

TEST(Win32SystemInfo, WindowsDirectoryInTooSmallABufferAsksForMore) {
    // "C:\windows" has 10 characters, so 11 is expected from a 4-byte buffer. A result above the
    // buffer size is how a caller tells "too small" from success, where the count leaves out the
    // terminating zero.
    char buffer[4] = {};
    unsigned n = Os().windowsDirectory(buffer, sizeof buffer);
    // GetWindowsDirectoryA: the size needed, terminating zero included.
    EXPECT_EQ(n, strlen("C:\\windows") + 1);
}

TEST(Win32SystemInfo, UserNameIsTheAccountTheTestsRunAs) {
    const char *expected = getenv("TAV_EXPECT_USER");
    // Stops here when the variable is unset, because strlen below would read through a null
    // pointer.
    ASSERT_NE(expected, nullptr) << "run through ctest";
    char buffer[256] = {};
    // The size goes in as the capacity and comes out as the count written. Giving one less than
    // the array leaves its last byte at the initial zero.
    unsigned long size = 255;
    ASSERT_NE(Os().userName(buffer, &size), 0);
    EXPECT_STREQ(buffer, expected);
    EXPECT_EQ(size, strlen(expected) + 1);  // the count written, zero included
    EXPECT_EQ(tav::CurrentUserName(), expected);
}

TEST(Win32SystemInfo, UserNameInTooSmallABufferFails) {
    char buffer[256] = {};
    // One byte has room for the terminating zero only, so a name of any length cannot fit.
    unsigned long size = 1;
    EXPECT_EQ(Os().userName(buffer, &size), 0);
}

TEST(Win32SystemInfo, VersionIsThePrefixesAndChoosesTheStore) {
    const char *expected = getenv("TAV_EXPECT_OS_MAJOR");
    ASSERT_NE(expected, nullptr) << "run through ctest";
    unsigned long major = 0;
    ASSERT_NE(Os().osMajorVersion(&major), 0);
    EXPECT_EQ(major, strtoul(expected, nullptr, 10));
    // XP (5) has the shared store only; 6 and later the per-user one too.
    EXPECT_EQ(tav::IsPerUserStoreOs(), major >= 6);
}

// --- Access code ------------------------------------------------------------

struct AccessCodeCase {
    const char *name;
    const char *environment;  // null: unset
    const char *currentUser;  // null: no value
    const char *localMachine;
    // Capacity handed to accessCode, terminating zero included: a 9-character code needs 10.
    size_t buffer;
    // Leaves out the terminating zero. The -1 also covers a code that is configured but does not
    // fit.
    int expectedLength;  // -1: none
    const char *expected;
};

// Registry values outlast the process, so clearing in the constructor as well removes what an
// interrupted run left behind, not just what the previous test set.
class Win32AccessCode : public ::testing::TestWithParam<AccessCodeCase> {
  protected:
    Win32AccessCode() { ClearAccessCodeSettings(); }
    ~Win32AccessCode() override { ClearAccessCodeSettings(); }
};

TEST_P(Win32AccessCode, ComesFromTheEnvironmentThenCurrentUserThenMachine) {
    const AccessCodeCase &c = GetParam();
    if (c.environment) {
        ASSERT_TRUE(SetEnvironmentVariableA("TAV_ACCESS_CODE", c.environment));
    }
    if (c.currentUser) {
        ASSERT_TRUE(SetRegistryAccessCode(HKEY_CURRENT_USER, c.currentUser));
    }
    if (c.localMachine) {
        ASSERT_TRUE(SetRegistryAccessCode(HKEY_LOCAL_MACHINE, c.localMachine));
    }

    // Filled with 'x' rather than zeros, so that a result written without its terminating zero is
    // not hidden by zeroed memory.
    std::vector<char> buffer(c.buffer, 'x');
    int n = Os().accessCode(buffer.data(), buffer.size());
    EXPECT_EQ(n, c.expectedLength);
    if (c.expectedLength >= 0) {
        EXPECT_STREQ(buffer.data(), c.expected);
    }
}

// The search stops at the first source that holds a code, even an unusable one. With a 10-byte
// buffer the 16-character environment value gives -1 although USERCODE1 would fit, while the
// 9-character USERCODE1 plus its zero fills those 10 bytes exactly. An environment variable set to
// the empty string also ends the search, with length 0.
const AccessCodeCase kAccessCodeCases[] = {
    {"EnvironmentFirst", "ENVCODE-1", "USERCODE1", "HOSTCODE1", 64, 9, "ENVCODE-1"},
    {"CurrentUserBeforeMachine", nullptr, "USERCODE1", "HOSTCODE1", 64, 9, "USERCODE1"},
    {"MachineLast", nullptr, nullptr, "HOSTCODE1", 64, 9, "HOSTCODE1"},
    {"NoneConfigured", nullptr, nullptr, nullptr, 64, -1, nullptr},
    {"EnvironmentTooLongIsNotReplaced", "0123456789ABCDEF", "USERCODE1", nullptr, 10, -1, nullptr},
    {"RegistryTooLongIsNotReplaced", nullptr, "0123456789ABCDEF", "HOSTCODE1", 10, -1, nullptr},
    {"ExactlyFillsTheBuffer", nullptr, "USERCODE1", nullptr, 10, 9, "USERCODE1"},
    {"EmptyEnvironmentIsConfigured", "", "USERCODE1", nullptr, 64, 0, ""},
};
INSTANTIATE_TEST_SUITE_P(Cases, Win32AccessCode, ::testing::ValuesIn(kAccessCodeCases),
                         [](const auto &info) { return std::string(info.param.name); });

// TEST_F can share this parameterised fixture for its setup and cleanup as long as the body does
// not call GetParam().
TEST_F(Win32AccessCode, ValueOfAnotherTypeCountsAsAbsent) {
    // A number stored under the right name is skipped and the search goes on to the machine root,
    // unlike a text code that is too long, which ends it.
    ASSERT_TRUE(SetRegistryDword(HKEY_CURRENT_USER, "AccessCode", 123456789));
    ASSERT_TRUE(SetRegistryAccessCode(HKEY_LOCAL_MACHINE, "HOSTCODE1"));
    char buffer[64];
    EXPECT_EQ(Os().accessCode(buffer, sizeof buffer), 9);
    EXPECT_STREQ(buffer, "HOSTCODE1");
}

TEST_F(Win32AccessCode, KeyWithoutTheValueCountsAsAbsent) {
    // Writing an unrelated value creates the key, so opening it succeeds and only the lookup of
    // AccessCode can fail.
    ASSERT_TRUE(SetRegistryDword(HKEY_CURRENT_USER, "SomethingElse", 1));
    ASSERT_TRUE(SetRegistryAccessCode(HKEY_LOCAL_MACHINE, "HOSTCODE1"));
    char buffer[64];
    EXPECT_EQ(Os().accessCode(buffer, sizeof buffer), 9);
    EXPECT_STREQ(buffer, "HOSTCODE1");
}

TEST_F(Win32AccessCode, EnvironmentIsReadLiveNotAtStart) {
    char buffer[64];
    // This first call finds nothing, so an implementation that remembered its first answer would
    // fail the second one. SetEnvironmentVariableA changes the process environment but not the C
    // runtime's own copy, so a lookup through getenv would miss the change too.
    EXPECT_EQ(Os().accessCode(buffer, sizeof buffer), -1);
    ASSERT_TRUE(SetEnvironmentVariableA("TAV_ACCESS_CODE", "LATECODE1"));
    EXPECT_EQ(Os().accessCode(buffer, sizeof buffer), 9);
    EXPECT_STREQ(buffer, "LATECODE1");
}

// --- Time limit ---------------------------------------------------------------

struct TimeoutCase {
    const char *name;
    const char *environment;  // null: unset
    // Wider than a DWORD so that -1 can mean "no value" while 0 stays a setting that can be
    // tested.
    long long currentUser;    // -1: no value
    long long localMachine;
    // 1 means a usable setting, 0 nothing configured, and -1 a setting that is present but
    // invalid. The seconds are compared only for 1.
    int found;
    unsigned long seconds;
};

class Win32Timeout : public ::testing::TestWithParam<TimeoutCase> {
  protected:
    Win32Timeout() { ClearTimeoutSettings(); }
    ~Win32Timeout() override { ClearTimeoutSettings(); }
};

TEST_P(Win32Timeout, ComesFromTheEnvironmentThenCurrentUserThenMachine) {
    const TimeoutCase &c = GetParam();
    if (c.environment) {
        ASSERT_TRUE(SetEnvironmentVariableA("TAV_TIMEOUT_SECONDS", c.environment));
    }
    if (c.currentUser >= 0) {
        ASSERT_TRUE(SetRegistryDword(HKEY_CURRENT_USER, "TimeoutSeconds",
                                     static_cast<DWORD>(c.currentUser)));
    }
    if (c.localMachine >= 0) {
        ASSERT_TRUE(SetRegistryDword(HKEY_LOCAL_MACHINE, "TimeoutSeconds",
                                     static_cast<DWORD>(c.localMachine)));
    }
    // A value no case expects, so a call that reports success without storing a result is noticed,
    // above all where 0 is the right answer.
    unsigned long seconds = 12345;
    EXPECT_EQ(Os().timeoutSetting(&seconds), c.found);
    if (c.found == 1) {
        EXPECT_EQ(seconds, c.seconds);
    }
}

// An invalid setting gives -1 instead of falling through to the next source: "soon" hides both
// registry values. An empty environment variable does fall through, unlike an empty access code.
// The long text is refused even though its digits amount to 1. In the registry 2147483 is accepted
// and 2147484 refused; in milliseconds the first still fits a signed 32-bit integer (2147483000)
// and the second does not.
const TimeoutCase kTimeoutCases[] = {
    {"EnvironmentFirst", "7", 8, 9, 1, 7},
    {"CurrentUserBeforeMachine", nullptr, 8, 9, 1, 8},
    {"MachineLast", nullptr, -1, 9, 1, 9},
    {"NoneConfigured", nullptr, -1, -1, 0, 0},
    {"ZeroWaitsForEver", nullptr, 0, 9, 1, 0},
    {"EmptyEnvironmentLeavesItToTheRegistry", "", 8, -1, 1, 8},
    {"InvalidEnvironmentIsNotPassedOver", "soon", 8, 9, -1, 0},
    {"LongEnvironmentIsInvalid", "0000000000000000000000000000000000000001", 8, -1, -1, 0},
    {"RegistryBeyondTheLongestIsInvalid", nullptr, 2147484, 9, -1, 0},
    {"RegistryTheLongest", nullptr, 2147483, 9, 1, 2147483},
};
INSTANTIATE_TEST_SUITE_P(Cases, Win32Timeout, ::testing::ValuesIn(kTimeoutCases),
                         [](const auto &info) { return std::string(info.param.name); });

// A value of the wrong type is an error here and the valid 9 in the machine root is not consulted,
// whereas the access code lookup treats a wrong type as absent.
TEST_F(Win32Timeout, TextValueIsInvalid) {
    ASSERT_TRUE(SetRegistryText(HKEY_CURRENT_USER, "TimeoutSeconds", "30"));
    ASSERT_TRUE(SetRegistryDword(HKEY_LOCAL_MACHINE, "TimeoutSeconds", 9));
    unsigned long seconds = 0;
    EXPECT_EQ(Os().timeoutSetting(&seconds), -1);
}

// --- Transport security -------------------------------------------------------

class Win32Tls : public ::testing::Test {
  protected:
    Win32Tls() { ClearTlsSettings(); }
    ~Win32Tls() override { ClearTlsSettings(); }

    // What tlsSetting answers for name: the text, "<unset>" (-1) or
    // "<unreadable>" (-2).
    static std::string Read(tav::TlsSettingName name) {
        char buffer[64];
        int n = Os().tlsSetting(name, buffer, sizeof buffer);
        if (n == -1) return "<unset>";
        if (n == -2) return "<unreadable>";
        if (n < 0 || static_cast<size_t>(n) != strlen(buffer)) return "<bad length>";
        return buffer;
    }
};

TEST_F(Win32Tls, SettingsComeFromTheEnvironmentThenCurrentUserThenMachine) {
    // Nothing anywhere: off.
    EXPECT_EQ(Read(tav::TLS_SETTING_ON), "<unset>");
    ASSERT_TRUE(SetRegistryText(HKEY_LOCAL_MACHINE, "TlsServerName", "machine.example"));
    EXPECT_EQ(Read(tav::TLS_SETTING_SERVER_NAME), "machine.example");
    ASSERT_TRUE(SetRegistryText(HKEY_CURRENT_USER, "TlsServerName", "user.example"));
    EXPECT_EQ(Read(tav::TLS_SETTING_SERVER_NAME), "user.example");
    ASSERT_TRUE(SetEnvironmentVariableA("TAV_TLS_SERVER_NAME", "env.example"));
    EXPECT_EQ(Read(tav::TLS_SETTING_SERVER_NAME), "env.example");
    // The other names, each under its own value.
    ASSERT_TRUE(SetRegistryText(HKEY_CURRENT_USER, "TlsCaFile", "C:\\TAV\\site-ca.pem"));
    EXPECT_EQ(Read(tav::TLS_SETTING_CA_FILE), "C:\\TAV\\site-ca.pem");
    ASSERT_TRUE(SetRegistryText(HKEY_CURRENT_USER, "TlsClientCertificate", "ab cd"));
    EXPECT_EQ(Read(tav::TLS_SETTING_CLIENT_CERT), "ab cd");
    // The key has no registry value: the store holds it.
    EXPECT_EQ(Read(tav::TLS_SETTING_CLIENT_KEY), "<unset>");
}

TEST_F(Win32Tls, TheSwitchMayBeTextOrANumber) {
    const std::string tooLong(100, '1');
    struct Case {
        const char *name;
        bool dword;
        DWORD number;
        const char *text;
        const char *read;
    } cases[] = {
        {"DWORD 1", true, 1, nullptr, "1"},
        {"DWORD 0", true, 0, nullptr, "0"},
        {"DWORD 7 (malformed later)", true, 7, nullptr, "7"},
        {"text 1", false, 0, "1", "1"},
        {"empty text counts as unset", false, 0, "", "<unset>"},
        {"too long", false, 0, tooLong.c_str(), "<unreadable>"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ClearTlsSettings();
        if (c.dword) {
            ASSERT_TRUE(SetRegistryDword(HKEY_CURRENT_USER, "Tls", c.number));
        } else {
            ASSERT_TRUE(SetRegistryText(HKEY_CURRENT_USER, "Tls", c.text));
        }
        EXPECT_EQ(Read(tav::TLS_SETTING_ON), c.read);
    }
}

// A handle that is no connection is never made a secure one, and says why
// (the sessions themselves: win32_tls_test.cpp).
TEST_F(Win32Tls, StartingTlsWithoutAConnectionFailsWithItsReason) {
    tav::TlsParameters p{"", 0, 0, "", "", ""};
    char reason[128] = "x";
    EXPECT_EQ(Os().tlsStart(0, &p, reason, sizeof reason), -1);
    EXPECT_NE(std::string(reason).find("no plain connection"), std::string::npos) << reason;
}

// --- Files and directories on the real drive -------------------------------

class Win32Files : public ::testing::Test {
  protected:
    // Made afresh for each test and removed with its contents when the fixture is destroyed, so
    // fixed names such as "f" cannot collide between tests.
    ScratchDirectory dir;
    std::string At(const std::string &name) const { return dir.path() + "\\" + name; }

    // Commit and close run even after a short write, so the descriptor is released before the
    // combined result is judged; 0 means all three steps succeeded. Within the fixture this name
    // and ReadFile hide the Win32 functions.
    int WriteFile(const std::string &path, const std::string &bytes, bool exclusive = false) {
        int fd = exclusive ? Os().fileOpenNew(path.c_str()) : Os().fileOpenWrite(path.c_str());
        if (fd < 0) return -1;
        int n = Os().fileWrite(fd, bytes.data(), static_cast<unsigned>(bytes.size()));
        int committed = Os().fileCommit(fd);
        int closed = Os().fileClose(fd);
        return (n == static_cast<int>(bytes.size()) && committed == 0 && closed == 0) ? 0 : -1;
    }
    // Returns a marker text in place of the content when a step fails, so the failed comparison in
    // the test shows which step it was. The whole file must arrive in one read of the reported
    // size; an empty file skips the read.
    std::string ReadFile(const std::string &path) {
        int fd = Os().fileOpenRead(path.c_str());
        if (fd < 0) return "<cannot open>";
        uint32_t size = 0;
        if (Os().fileSize(fd, &size) != 0) return "<no size>";
        std::string out(size, '\0');
        int n = size ? Os().fileRead(fd, out.data(), size) : 0;
        Os().fileClose(fd);
        return n == static_cast<int>(size) ? out : "<short read>";
    }
};

TEST_F(Win32Files, WrittenBytesComeBackUntranslated) {
    // Text mode would add CR before LF and stop reading at Ctrl-Z.
    const std::string bytes("line\nnext\r\n\x1a\0tail", 17);
    // The length 17 is given explicitly because the text contains a zero byte: 11 bytes up to the
    // second LF, then Ctrl-Z, the zero and "tail".
    ASSERT_EQ(WriteFile(At("signPri.key"), bytes), 0);
    // Read back through Win32 first: if both the write and the read translated line ends, the two
    // changes would cancel out and the platform's own read would show nothing wrong.
    EXPECT_EQ(ReadWin32File(At("signPri.key")), bytes);
    EXPECT_EQ(ReadFile(At("signPri.key")), bytes);
}

TEST_F(Win32Files, OpenForWriteEmptiesAnExistingFile) {
    ASSERT_EQ(WriteFile(At("f"), "a much longer first content"), 0);
    // The second content is shorter on purpose, since leftovers of the first would show behind it
    // if the file were not emptied.
    ASSERT_EQ(WriteFile(At("f"), "short"), 0);
    EXPECT_EQ(ReadFile(At("f")), "short");
}

// The C runtime marks a file read-only when it is created without write permission, and a later
// open for writing or a replacement would then fail.
TEST_F(Win32Files, CreatedFilesAreWritableAgain) {
    ASSERT_EQ(WriteFile(At("f"), "x"), 0);
    DWORD a = GetFileAttributesA(At("f").c_str());
    ASSERT_NE(a, INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(a & FILE_ATTRIBUTE_READONLY, 0u);
}

TEST_F(Win32Files, ExclusiveCreationRefusesAnExistingFile) {
    ASSERT_EQ(WriteFile(At("new"), "first", true), 0);
    EXPECT_EQ(Os().fileOpenNew(At("new").c_str()), -1);
    // The refused open must not have emptied the file either.
    EXPECT_EQ(ReadFile(At("new")), "first");
}

TEST_F(Win32Files, OpeningAMissingFileForReadingFails) {
    EXPECT_EQ(Os().fileOpenRead(At("missing").c_str()), -1);
    EXPECT_FALSE(Os().pathExists(At("missing").c_str()));
}

TEST_F(Win32Files, ReplacementPutsTheNewBytesInPlaceOfTheOld) {
    ASSERT_EQ(WriteFile(At("signPri.key"), "old key"), 0);
    ASSERT_EQ(WriteFile(At("tmp1"), "new key", true), 0);
    ASSERT_TRUE(Os().fileReplace(At("tmp1").c_str(), At("signPri.key").c_str()));
    EXPECT_EQ(ReadFile(At("signPri.key")), "new key");
    // The source is moved, not copied, so no temporary file remains.
    EXPECT_FALSE(Os().pathExists(At("tmp1").c_str()));
}

TEST_F(Win32Files, ReplacementFromNothingFailsAndKeepsTheTarget) {
    ASSERT_EQ(WriteFile(At("signPri.key"), "old key"), 0);
    EXPECT_FALSE(Os().fileReplace(At("missing").c_str(), At("signPri.key").c_str()));
    EXPECT_EQ(ReadFile(At("signPri.key")), "old key");
}

// The renames write through; committing their folder only checks that it is one.
TEST_F(Win32Files, FolderCommitSucceedsOnlyOnAFolder) {
    ASSERT_EQ(WriteFile(At("signPri.key"), "key"), 0);
    EXPECT_EQ(Os().directoryCommit(dir.path().c_str()), 0);
    EXPECT_EQ(Os().directoryCommit(At("missing").c_str()), -1);
    EXPECT_EQ(Os().directoryCommit(At("signPri.key").c_str()), -1);
}

TEST_F(Win32Files, DirectoriesAreCreatedOnceAndRemovedOnlyWhenEmpty) {
    const std::string d = At("folder");
    // Directory creation and removal and file deletion report success as nonzero, the Win32 way,
    // while fileCommit and fileClose return 0 for it.
    EXPECT_NE(Os().directoryCreate(d.c_str()), 0);
    EXPECT_EQ(Os().directoryCreate(d.c_str()), 0);
    EXPECT_TRUE(Os().pathExists(d.c_str()));
    ASSERT_EQ(WriteFile(d + "\\CaPubs", "ca"), 0);
    // A directory with a file in it is refused, so a caller has to delete the contents first.
    EXPECT_EQ(Os().directoryRemove(d.c_str()), 0);
    // DeleteFileA removes files only.
    EXPECT_EQ(Os().fileDelete(d.c_str()), 0);
    EXPECT_NE(Os().fileDelete((d + "\\CaPubs").c_str()), 0);
    EXPECT_EQ(Os().fileDelete((d + "\\CaPubs").c_str()), 0);
    EXPECT_NE(Os().directoryRemove(d.c_str()), 0);
    EXPECT_FALSE(Os().pathExists(d.c_str()));
}

TEST_F(Win32Files, PathsAreCaseInsensitive) {
    ASSERT_EQ(WriteFile(At("signCert.der"), "der"), 0);
    EXPECT_TRUE(Os().pathExists(At("SIGNCERT.DER").c_str()));
    EXPECT_EQ(ReadFile(At("signcert.der")), "der");
}

TEST_F(Win32Files, PathsAreReadInCodePage949) {
    // "인증서" in code page 949: the name the file gets is the Korean text.
    const std::string cp949Name = "\xC0\xCE\xC1\xF5\xBC\xAD";
    const std::wstring wideName = L"\uC778\uC99D\uC11C";
    ASSERT_EQ(Os().directoryCreate(At(cp949Name).c_str()) != 0, true);
    ASSERT_EQ(WriteFile(At(cp949Name) + "\\signCert.der", "der"), 0);
    // Looks the file up by its UTF-16 name, independently of the narrow call that made it. The six
    // bytes form three characters; read in another code page they would name a different folder
    // and this lookup would fail.
    std::wstring wideDir = Widen(dir.path()) + L"\\" + wideName;
    EXPECT_NE(GetFileAttributesW((wideDir + L"\\signCert.der").c_str()), INVALID_FILE_ATTRIBUTES);
}

// --- Sockets ----------------------------------------------------------------

class Win32Sockets : public ::testing::Test {
  protected:
    // Only records the outcome, because fatal assertions cannot be used in a constructor. The
    // destructor relies on it to pair cleanup with a successful startup.
    Win32Sockets() { started_ = Os().socketStartup() == 0; }
    ~Win32Sockets() override {
        if (started_) Os().socketCleanup();
    }
    bool started_;
};

TEST_F(Win32Sockets, StartupSucceeds) { EXPECT_TRUE(started_); }

struct AddressCase {
    const char *text;
    uint32_t hostOrder;
};

class Win32Addresses : public Win32Sockets, public ::testing::WithParamInterface<AddressCase> {};

TEST_P(Win32Addresses, DottedTextOnly) {
    uint32_t a = Os().inetAddr(GetParam().text);
    // INADDR_NONE has all bits set and so is the same in either byte order, which lets this one
    // comparison serve the rejected texts as well. "localhost" is among them: names are not
    // resolved.
    EXPECT_EQ(Os().netToHostLong(a), GetParam().hostOrder);
}

INSTANTIATE_TEST_SUITE_P(Cases, Win32Addresses,
                         ::testing::Values(AddressCase{"127.0.0.1", 0x7F000001u},
                                           AddressCase{"10.20.30.40", 0x0A141E28u},
                                           AddressCase{"localhost", INADDR_NONE},
                                           AddressCase{"256.1.1.1", INADDR_NONE}));

// Looks at the bytes in memory rather than the numbers: on a little-endian machine an unconverted
// 0x1234 would have 0x34 first.
TEST_F(Win32Sockets, ByteOrderIsNetworkOrder) {
    uint16_t s = Os().hostToNetShort(0x1234);
    uint32_t l = Os().hostToNetLong(0x01020304u);
    const unsigned char *sb = reinterpret_cast<const unsigned char *>(&s);
    const unsigned char *lb = reinterpret_cast<const unsigned char *>(&l);
    EXPECT_EQ(sb[0], 0x12);
    EXPECT_EQ(sb[1], 0x34);
    EXPECT_EQ(lb[0], 0x01);
    EXPECT_EQ(lb[3], 0x04);
    EXPECT_EQ(Os().netToHostLong(l), 0x01020304u);
}

TEST_F(Win32Sockets, ConnectToNothingIsRefused) {
    int port;
    {
        // Borrows a port from a server that is gone by the end of the block, leaving a number that
        // nothing should be listening on.
        ScriptServer probe({});
        port = probe.port();
    }
    // Without a time limit (a blocking connect) and with one (non-blocking
    // and select): refused either way, never taken for a wait that ran out.
    for (unsigned seconds : {0u, 5u}) {
        SCOPED_TRACE(seconds);
        tav::SocketHandle s = Os().socketCreate();
        ASSERT_NE(s, tav::kInvalidSocket);
        // Zero stands for "no connection" in the client state, so a real handle must differ from
        // it.
        ASSERT_NE(s, 0u);
        ASSERT_EQ(Os().socketPrepare(s, seconds), 0);
        EXPECT_EQ(Os().socketConnect(s, Os().inetAddr("127.0.0.1"),
                                     Os().hostToNetShort(static_cast<uint16_t>(port)), seconds),
                  -1);
        // Checked for the blocking connect only: a non-blocking one learns of the refusal through
        // select, which need not leave it as the last error.
        if (seconds == 0) {
            EXPECT_EQ(WSAGetLastError(), WSAECONNREFUSED);
        }
        Os().socketClose(s);
    }
}

TEST_F(Win32Sockets, ReceiveThatRunsOutIsToldApart) {
    ServerStep silent;  // reads the request, answers nothing
    // The connection must stay open while the client waits, because a peer that closes makes the
    // receive return 0 and not kSocketTimedOut. This step gives the server a further request to
    // wait for.
    ServerStep waits;
    ScriptServer server({silent, waits});
    tav::SocketHandle s = Os().socketCreate();
    ASSERT_NE(s, tav::kInvalidSocket);
    // The one second set here, before connecting, also bounds the receive further down.
    ASSERT_EQ(Os().socketPrepare(s, 1), 0);
    ASSERT_EQ(Os().socketConnect(s, Os().inetAddr("127.0.0.1"),
                                 Os().hostToNetShort(static_cast<uint16_t>(server.port())), 1),
              0);
    // Blocking again after the bounded connect: a send goes out whole.
    const std::string request = RequestFrame('X', "user");
    EXPECT_EQ(Os().socketSend(s, request.data(), static_cast<int>(request.size())),
              static_cast<int>(request.size()));
    char buffer[4];
    EXPECT_EQ(Os().socketRecv(s, buffer, sizeof buffer), tav::kSocketTimedOut);
    Os().socketClose(s);
}

TEST_F(Win32Sockets, SendAndReceiveAFrameThenSeeThePeerClose) {
    ServerStep step = Answer("REPLY");
    step.closeAfter = true;
    ScriptServer server({step});
    tav::SocketHandle s = Os().socketCreate();
    ASSERT_NE(s, tav::kInvalidSocket);
    // Connects with no time limit and without socketPrepare, so the receives below wait for data
    // or for the close.
    ASSERT_EQ(Os().socketConnect(s, Os().inetAddr("127.0.0.1"),
                                 Os().hostToNetShort(static_cast<uint16_t>(server.port())), 0),
              0);
    const std::string request = RequestFrame('X', "user");
    EXPECT_EQ(Os().socketSend(s, request.data(), static_cast<int>(request.size())),
              static_cast<int>(request.size()));
    std::string got;
    // TCP may deliver the frame in pieces, so the loop gathers bytes until a receive returns 0 or
    // less.
    char buffer[64];
    int n;
    while ((n = Os().socketRecv(s, buffer, sizeof buffer)) > 0) got.append(buffer, n);
    EXPECT_EQ(n, 0);  // the server closed
    EXPECT_EQ(got, Frame("REPLY"));
    Os().socketClose(s);
    // Wait for the server to finish before looking at the requests it recorded.
    server.Join();
    ASSERT_EQ(server.Requests().size(), 1u);
    EXPECT_EQ(server.Requests()[0], request);
}

TEST_F(Win32Sockets, ClosedSocketNoLongerSends) {
    tav::SocketHandle s = Os().socketCreate();
    ASSERT_NE(s, tav::kInvalidSocket);
    Os().socketClose(s);
    EXPECT_LT(Os().socketSend(s, "x", 1), 0);
}

// --- Time -------------------------------------------------------------------

TEST(Win32Time, NowIsTheLocalTime) {
    SYSTEMTIME before, after;
    GetLocalTime(&before);
    tav::DateTime now{};
    Os().localNow(&now);
    GetLocalTime(&after);
    // Packs the fields into one number that sorts by time, each multiplier being larger than its
    // field's highest value. From 31 December to 1 January the day part goes from y*416+415 to
    // y*416+449, so it still rises. The LL is needed because the result, in seconds, exceeds 32
    // bits.
    auto key = [](int y, int mo, int d, int h, int mi, int s) {
        return ((((y * 13LL + mo) * 32 + d) * 24 + h) * 60 + mi) * 60 + s;
    };
    long long k = key(now.year, now.month, now.day, now.hour, now.minute, now.second);
    // Readings taken before and after must enclose the platform's time; equality is allowed since
    // all three often fall within the same second.
    EXPECT_LE(
        key(before.wYear, before.wMonth, before.wDay, before.wHour, before.wMinute, before.wSecond),
        k);
    EXPECT_GE(key(after.wYear, after.wMonth, after.wDay, after.wHour, after.wMinute, after.wSecond),
              k);
}

TEST(Win32Time, PauseWaitsAtLeastAsLongAsAsked) {
    DWORD start = GetTickCount();
    Os().pause(120);
    // Accepts 100 for the 120 asked because the tick count moves in steps of some 10 to 16 ms and
    // can come up short. The unsigned subtraction stays right if the counter wraps in between.
    EXPECT_GE(GetTickCount() - start, 100u);
}

}  // namespace
}  // namespace tavtest
