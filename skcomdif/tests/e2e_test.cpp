// SPDX-License-Identifier: Apache-2.0
// e2e_test.cpp - the library itself (libTAV_Client.so) running on the
// stand-in toolkit: a real NPKI-format certificate downloaded from a
// scripted server into a temporary store, its password verified and
// changed, and its renewal ten days before expiry through a CMP responder.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "cmp_responder.h"
#include "material.h"
#include "script_server.h"
#include "skcomdif_standin.h"
#include "tav_client.h"
#include "temp_drive.h"

namespace tavtest {
// The scripted server frames its replies with this (the fake platform's
// copy is not linked here).
std::string Frame(const std::string &body) {
    uint32_t n = static_cast<uint32_t>(body.size());
    std::string f;
    f += static_cast<char>((n >> 24) & 0xFF);
    f += static_cast<char>((n >> 16) & 0xFF);
    f += static_cast<char>((n >> 8) & 0xFF);
    f += static_cast<char>(n & 0xFF);
    return f + body;
}
}  // namespace tavtest

using namespace skctest;

namespace {

std::string RequestFrame(char command, const std::string &payload) {
    return tavtest::Frame(std::string(1, command) + payload);
}

std::string PemOf(const Bytes &der, const char *label) {
    BIO *bio = BIO_new(BIO_s_mem());
    PEM_write_bio(bio, label, "", der.data(), static_cast<long>(der.size()));
    char *data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<size_t>(n));
    BIO_free(bio);
    return out;
}

class EndToEnd : public ::testing::Test {
  protected:
    EndToEnd() {
        setenv("TAV_ACCESS_CODE", "E2E-CODE1", 1);
        setenv("TAV_USER_NAME", "kim", 1);
        setenv("TAV_WINDOWS_DIR", "C:\\WINDOWS", 1);
        setenv("TAV_OS_MAJOR", "10", 1);
        // validTo is local time; the library's count of days left reads it.
        setenv("TZ", "KST-9", 1);
        tzset();
        unsetenv("http_proxy");
        unsetenv("HTTP_PROXY");
        std::filesystem::create_directories(store.HostPath(skctest::TempDrive::kSharedRoot));
        std::filesystem::create_directories(store.HostPath(store.PerUserRoot()));
    }
    Bytes Read(const std::string &file) const {
        return ToBytes(store.Read(store.PerUserFolder("F") + "\\" + file));
    }
    static std::string DownloadReply(const std::string &folder, const Pair &pair) {
        return folder + "$" + PemOf(pair.keyFile, "ENCRYPTED PRIVATE KEY") + "$" +
               PemOf(Der(pair.cert.get()), "CERTIFICATE");
    }

    skctest::TempDrive store{"kim"};
};

TEST_F(EndToEnd, DownloadVerifyChangeAndRenewOnTheStandIn) {
    // A 2048-bit key: its file is above the library's 770-byte threshold,
    // so the folder goes to the per-user root.
    PairPlan plan;
    plan.bits = 2048;
    plan.protect = Protect::kSeedSha1;
    plan.password = "old-pass1";
    plan.validFromDays = -355;
    plan.validToDays = 10;
    static TestCa ca;
    Pair pair = MakePair(ca, plan);
    const Bytes certDer = Der(pair.cert.get());
    const std::string keyPem = PemOf(pair.keyFile, "ENCRYPTED PRIVATE KEY");
    const std::string certPem = PemOf(certDer, "CERTIFICATE");
    ASSERT_GT(pair.keyFile.size(), 770u);

    CmpResponder::Options options;
    options.ca = &ca;
    CmpResponder responder(options);
    const std::string trusted = store.root() + "/ca.pem";
    std::ofstream(trusted) << Pem(ca.cert());
    setenv("SKCOMDIF_CMP_SERVER", ("127.0.0.1:" + std::to_string(responder.port())).c_str(), 1);
    setenv("SKCOMDIF_CMP_PATH", "pkix/", 1);
    setenv("SKCOMDIF_CMP_TRUSTED", trusted.c_str(), 1);
    setenv("SKCOMDIF_CMP_TIMEOUT", "5", 1);

    const std::string download = "F$" + keyPem + "$" + certPem;
    tavtest::ScriptServer server({
        tavtest::Answer("OK"),      // handshake
        tavtest::Answer(download),  // TAV_GetCert
        tavtest::Answer(download),  // the password change's download
        tavtest::Answer("OK"),      // ... and its upload
        tavtest::Answer("OK"),      // the renewal's upload
    });
    ASSERT_EQ(TAV_Connect("127.0.0.1", server.port()), 1);
    const char *hello = TAV_Init();
    ASSERT_NE(hello, nullptr);
    EXPECT_STREQ(hello, "OK");

    // Download: DER files in the per-user folder.
    const char *folder = TAV_GetCert("user-1");
    ASSERT_NE(folder, nullptr) << TAV_GetErrorCode();
    EXPECT_STREQ(folder, "F");
    EXPECT_EQ(Read("signCert.der"), certDer);
    EXPECT_EQ(Read("signPri.key"), pair.keyFile);

    // Verify: the subject in code page 949.
    const char *subject = TAV_VerifyPassword("F", "old-pass1");
    ASSERT_NE(subject, nullptr) << TAV_GetErrorCode();
    std::string shown;
    ASSERT_TRUE(Cp949ToUtf8(subject, &shown));
    EXPECT_EQ(shown, "CN=" + plan.cn + ",OU=personal4IB,O=SignKorea,C=KR");
    EXPECT_EQ(TAV_VerifyPassword("F", "wrong"), nullptr);
    EXPECT_EQ(TAV_GetErrorCode(), SKC_E_WRONG_PASSWORD);

    // Change: the new password opens the key, the old one no longer does,
    // the random number attribute survives, and the server gets the pair.
    const char *changed = TAV_ChangePassword("user-1", "old-pass1", "new-pass2");
    ASSERT_NE(changed, nullptr) << TAV_GetErrorCode();
    EXPECT_STREQ(changed, "OK");
    const Bytes changedKey = Read("signPri.key");
    Bytes info;
    ASSERT_TRUE(DecryptKeyFile(changedKey, "new-pass2", &info));
    EXPECT_EQ(info, pair.privateKeyInfo);
    EXPECT_EQ(RandomNumOf(info), plan.randomNum);
    EXPECT_FALSE(DecryptKeyFile(changedKey, "old-pass1", &info));
    EXPECT_NE(TAV_VerifyPassword("F", "new-pass2"), nullptr);
    EXPECT_EQ(TAV_VerifyPassword("F", "old-pass1"), nullptr);
    EXPECT_EQ(TAV_GetErrorCode(), SKC_E_WRONG_PASSWORD);

    // Renewal, ten days before expiry.
    EXPECT_EQ(TAV_IsCertNew("user-1", "F", "new-pass2"), TAV_RENEW_DONE) << TAV_GetErrorCode();
    const Bytes renewedCert = Read("signCert.der");
    const Bytes renewedKey = Read("signPri.key");
    EXPECT_EQ(renewedCert, responder.lastCertificate());
    EXPECT_NE(renewedCert, certDer);
    ASSERT_TRUE(DecryptKeyFile(renewedKey, "new-pass2", &info));
    EXPECT_EQ(RandomNumOf(info), plan.randomNum);
    EXPECT_EQ(EVP_PKEY_get_bits(KeyOf(info).get()), 2048);
    EXPECT_NE(TAV_VerifyPassword("F", "new-pass2"), nullptr) << TAV_GetErrorCode();
    EXPECT_EQ(TAV_IsCertNew("user-1", "F", "new-pass2"), TAV_RENEW_NOT_DUE);

    EXPECT_EQ(TAV_Disconnect(), 1);
    server.Join();
    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 5u);
    EXPECT_EQ(requests[0], RequestFrame('V', "E2E-CODE1"));
    EXPECT_EQ(requests[1], RequestFrame('X', "user-1"));
    EXPECT_EQ(requests[2], RequestFrame('X', "user-1"));
    EXPECT_EQ(requests[3],
              RequestFrame(
                  'W', "user-1$F$" + PemOf(changedKey, "ENCRYPTED PRIVATE KEY") + "$" + certPem));
    EXPECT_EQ(requests[4],
              RequestFrame('W', "user-1$F$" + PemOf(renewedKey, "ENCRYPTED PRIVATE KEY") + "$" +
                                    PemOf(renewedCert, "CERTIFICATE")));
}

// A 1024-bit key file is below the threshold: the library puts the folder
// in the shared root, and the toolkit finds it there.
TEST_F(EndToEnd, SmallKeyLandsInTheSharedRootAndIsFoundThere) {
    PairPlan plan;
    plan.bits = 1024;
    plan.protect = Protect::kPbes2Seed;
    static TestCa ca;
    Pair pair = MakePair(ca, plan);
    ASSERT_LT(pair.keyFile.size(), 770u);
    tavtest::ScriptServer server(
        {tavtest::Answer("OK"), tavtest::Answer(DownloadReply("S", pair))});
    ASSERT_EQ(TAV_Connect("127.0.0.1", server.port()), 1);
    ASSERT_STREQ(TAV_Init(), "OK");
    ASSERT_STREQ(TAV_GetCert("user-2"), "S");
    EXPECT_TRUE(store.Exists(store.SharedFolder("S") + "\\signPri.key"));
    EXPECT_FALSE(store.Exists(store.PerUserFolder("S")));
    const char *subject = TAV_VerifyPassword("S", plan.password.c_str());
    ASSERT_NE(subject, nullptr) << TAV_GetErrorCode();
    std::string shown;
    ASSERT_TRUE(Cp949ToUtf8(subject, &shown));
    EXPECT_EQ(shown, "CN=" + plan.cn + ",OU=personal4IB,O=SignKorea,C=KR");
    EXPECT_EQ(TAV_Disconnect(), 1);
    server.Join();
}

}  // namespace
