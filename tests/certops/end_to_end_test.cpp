// SPDX-License-Identifier: Apache-2.0
// The exported functions end to end through the real platform: a scripted
// server on 127.0.0.1, a real temporary store, and the scripted toolkit
// converting by identity (PEM text bytes in, the same bytes out).
#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include "core/client_state.h"
#include "fake_platform.h"
#include "script_server.h"
#include "tav_client.h"
#include "temp_store.h"
#include "toolkit_script.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace tavtest {
namespace {

// Local time days from now, as the toolkit writes validTo.
std::string LocalTimeIn(int days) {
    time_t t = time(nullptr) + static_cast<time_t>(days) * 86400;
    tm local;
#if defined(_WIN32)
    localtime_s(&local, &t);
#else
    localtime_r(&t, &local);
#endif
    char text[32];
    strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

class EndToEndTest : public ::testing::Test {
  protected:
    EndToEndTest() : store(UserName()) {
        tav::ResetStateForTesting();
        Toolkit::Reset();
#if defined(_WIN32)
        _putenv_s("TAV_ACCESS_CODE", "E2E-CODE1");
        _putenv_s("TAV_USER_NAME", "kim");
        _putenv_s("TAV_OS_MAJOR", "10");
#else
        setenv("TAV_ACCESS_CODE", "E2E-CODE1", 1);
        setenv("TAV_USER_NAME", "kim", 1);
        setenv("TAV_OS_MAJOR", "10", 1);
#endif
    }
    ~EndToEndTest() override { tav::ResetStateForTesting(); }
    // The account the per-user root belongs to: on Windows the real
    // platform answers with the one the tests run as.
    static std::string UserName() {
#if defined(_WIN32)
        char name[256];
        DWORD size = sizeof name;
        return GetUserNameA(name, &size) ? name : "";
#else
        return "kim";
#endif
    }

    TempStore store;
};

TEST_F(EndToEndTest, DownloadVerifyChangeUploadRenewRemove) {
    const std::string key(900, 'K');  // above 770 bytes: the per-user root
    const std::string cert = "CERTIFICATE-DER";
    ScriptServer server({
        Answer("OK"),                     // handshake
        Answer("F$" + key + "$" + cert),  // download
        Answer("F$" + key + "$" + cert),  // the password change's download
        Answer("OK"),                     // ... and its upload
        Answer("OK"),                     // upload
        Answer("OK"),                     // the renewal's upload
    });
    Toolkit::Output(SK_VERIFY, "CN=kim,O=Test");
    Toolkit::Output(SK_CERT_EXTRACT, LocalTimeIn(10));

    ASSERT_EQ(TAV_Connect("127.0.0.1", server.port()), 1);
    const char *hello = TAV_Init();
    ASSERT_NE(hello, nullptr);
    ASSERT_STREQ(hello, "OK");

    const char *folder = TAV_GetCert("user-1");
    ASSERT_NE(folder, nullptr);
    EXPECT_STREQ(folder, "F");
    const std::string keyFile = store.PerUserFolder("F") + "\\signPri.key";
    const std::string certFile = store.PerUserFolder("F") + "\\signCert.der";
    EXPECT_EQ(store.Read(keyFile), key);
    EXPECT_EQ(store.Read(certFile), cert);

    const char *subject = TAV_VerifyPassword("F", "old");
    ASSERT_NE(subject, nullptr);
    EXPECT_STREQ(subject, "CN=kim,O=Test");

    const char *changed = TAV_ChangePassword("user-1", "old", "new");
    ASSERT_NE(changed, nullptr);
    EXPECT_STREQ(changed, "OK");

    const char *stored = TAV_SetCert("user-1", "F", "new");
    ASSERT_NE(stored, nullptr);
    EXPECT_STREQ(stored, "OK");

    EXPECT_EQ(TAV_IsCertNew("user-1", " F ", "new"), 1);

    const char *removed = TAV_LocalDelCert(nullptr, "");
    ASSERT_NE(removed, nullptr);
    EXPECT_FALSE(store.Exists(store.PerUserFolder("F")));
    EXPECT_EQ(tav::State().lastFolder, "");
    // No failure all along: nothing was ever published.
    EXPECT_EQ(TAV_GetErrorMsg(), nullptr);
    EXPECT_EQ(TAV_GetErrorCode(), 0);

    EXPECT_EQ(TAV_Disconnect(), 1);
    server.Join();
    const std::string storeBody = "user-1$F$" + key + "$" + cert;
    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 6u);
    EXPECT_EQ(requests[0], RequestFrame('V', "E2E-CODE1"));
    EXPECT_EQ(requests[1], RequestFrame('X', "user-1"));
    EXPECT_EQ(requests[2], RequestFrame('X', "user-1"));
    EXPECT_EQ(requests[3], RequestFrame('W', storeBody));
    EXPECT_EQ(requests[4], RequestFrame('W', storeBody));
    EXPECT_EQ(requests[5], RequestFrame('W', storeBody));
}

TEST_F(EndToEndTest, FailuresReachTheHostAsCodesAndMessages) {
    ScriptServer server({Answer("OK"), Answer("#"), Answer("NO")});
    ASSERT_EQ(TAV_Connect("127.0.0.1", server.port()), 1);
    ASSERT_STREQ(TAV_Init(), "OK");
    EXPECT_EQ(TAV_GetCert("nobody"), nullptr);
    EXPECT_EQ(TAV_GetErrorCode(), 1103);
    store.MakeDirectory("C:\\Program Files\\NPKI");
    store.MakeDirectory("C:\\Program Files\\NPKI\\SignKorea");
    store.MakeDirectory("C:\\Program Files\\NPKI\\SignKorea\\User");
    store.MakeDirectory("C:\\Program Files\\NPKI\\SignKorea\\User\\G");
    store.Write("C:\\Program Files\\NPKI\\SignKorea\\User\\G\\signPri.key", "k");
    store.Write("C:\\Program Files\\NPKI\\SignKorea\\User\\G\\signCert.der", "c");
    EXPECT_EQ(TAV_SetCert("u", "G", ""), nullptr);
    EXPECT_EQ(TAV_GetErrorCode(), 1101);
    // An earlier failure's code stays; the removal's text shows.
    ASSERT_NE(TAV_LocalDelCert("u", "G"), nullptr);
    EXPECT_EQ(TAV_GetErrorCode(), 1101);
    EXPECT_STREQ(TAV_GetErrorMsg(), TAV_LocalDelCert("u", "G"));
    EXPECT_FALSE(store.Exists("C:\\Program Files\\NPKI\\SignKorea\\User\\G"));
    TAV_Disconnect();
}

}  // namespace
}  // namespace tavtest
