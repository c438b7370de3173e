// SPDX-License-Identifier: Apache-2.0
// api_test.cpp - libSKComdIF.so through its thirteen functions, as the
// library calls them: converters, extraction, context and select, password
// verification and change, and what the error functions say after each
// failure.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/provider.h>
#include <stdlib.h>

#include <cstring>
#include <ctime>
#include <ostream>
#include <string>

#include "errors.h"
#include "material.h"
#include "skcomdif_standin.h"
#include "sk_toolkit.h"
#include "toolkit_fixture.h"

using namespace skctest;

namespace {

// Both error functions describe the failure, in either order of asking.
void ExpectFailure(int code) {
    // The message is fetched before the code and compared after it, so a code query that cleared
    // or overwrote the text would show up here. The ASSERT below leaves only this helper, not the
    // test that called it.
    const char *message = sk_if_GetLastErrorMsg();
    EXPECT_EQ(sk_if_GetLastErrorCode(), code);
    ASSERT_NE(message, nullptr);
    EXPECT_STREQ(message, skc::MessageOf(static_cast<skc::Code>(code))) << "code " << code;
    EXPECT_STRNE(message, "");
}

// Texts that the toolkit writes are in code page 949, while the expected values in this file are
// UTF-8; this brings them together. A failed conversion is recorded, but the test goes on with
// whatever out holds.
std::string Utf8(const char *cp949) {
    std::string out;
    EXPECT_TRUE(Cp949ToUtf8(cp949, &out)) << "not code page 949";
    return out;
}

// Turns the DER of an encrypted key file into PEM with OpenSSL's own writer, so that the toolkit's
// reader is tried on text it did not produce itself.
std::string KeyPem(const Bytes &keyFile) {
    const unsigned char *p = keyFile.data();
    X509_SIG *sig = d2i_X509_SIG(nullptr, &p, static_cast<long>(keyFile.size()));
    BIO *bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PKCS8(bio, sig);
    char *data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    // The pointer leads into the BIO's own buffer, so the text has to be copied before BIO_free.
    std::string out(data, static_cast<size_t>(n));
    BIO_free(bio);
    X509_SIG_free(sig);
    return out;
}

const char kHong[] = "\xED\x99\x8D\xEA\xB8\xB8\xEB\x8F\x99";  // 홍길동

// ---- Converters ------------------------------------------------------------

class Converters : public ToolkitTest {
  protected:
    // A new fixture is built for each test, so each has a pair of its own. This runs before SetUp,
    // so nothing used here may depend on what SetUp prepares.
    Converters() : pair(MakePair(Ca(), PairPlan())) {}
    Pair pair;
};

TEST_F(Converters, CertificateAndKeyGoBothWaysUnderTheirLabels) {
    // BIN2PEM is never told what it gets: the label has to come from the bytes alone. Hence both
    // kinds of content are tried, each with the label it must receive.
    struct {
        const char *label;
        Bytes der;
    } cases[] = {{"CERTIFICATE", Der(pair.cert.get())}, {"ENCRYPTED PRIVATE KEY", pair.keyFile}};
    for (const auto &c : cases) {
        char *pem = nullptr;
        ASSERT_EQ(sk_if_BIN2PEM(c.der.data(), static_cast<unsigned>(c.der.size()), &pem), 1)
            << c.label;
        ASSERT_NE(pem, nullptr);
        // rfind with position 0 looks at the start of the text only, so this holds only when the
        // BEGIN line comes first with nothing ahead of it.
        EXPECT_EQ(std::string(pem).rfind(std::string("-----BEGIN ") + c.label + "-----\n", 0), 0u)
            << pem;
        EXPECT_NE(std::string(pem).find(std::string("-----END ") + c.label + "-----\n"),
                  std::string::npos);
        // The toolkit's own block goes straight into the other converter. That works because
        // PEM2BIN keeps its result in a separate block and does not free the text it is reading.
        unsigned char *der = nullptr;
        unsigned count = 0;
        ASSERT_EQ(sk_if_PEM2BIN(pem, &der, &count), 1) << c.label;
        EXPECT_EQ(Bytes(der, der + count), c.der) << c.label;
        EXPECT_EQ(sk_if_GetLastErrorCode(), 0);
    }
}

TEST_F(Converters, PemFromOpenSslAndWithCrLfIsRead) {
    std::string pem = Pem(pair.cert.get());
    std::string crlf;
    // Puts a carriage return before each line feed, giving the line ends of a Windows text file;
    // everything else stays as OpenSSL wrote it.
    for (char ch : pem) {
        if (ch == '\n') crlf += '\r';
        crlf += ch;
    }
    for (const std::string &text : {pem, crlf, KeyPem(pair.keyFile)}) {
        unsigned char *der = nullptr;
        unsigned count = 0;
        EXPECT_EQ(sk_if_PEM2BIN(text.c_str(), &der, &count), 1) << text;
        EXPECT_GT(count, 0u);
    }
}

TEST_F(Converters, BrokenPemAndForeignContentFail) {
    const std::string cert = Pem(pair.cert.get());
    const std::string key = KeyPem(pair.keyFile);
    // Each text below is damaged in one respect and left whole in the others, so that the code it
    // earns can only come from that one fault. This one loses its END line but keeps the full
    // body.
    std::string noEnd = cert.substr(0, cert.find("-----END"));
    std::string badBase64 = cert;
    // The first line feed ends the BEGIN line, so this hits the fifth character of the base64
    // body. An asterisk is outside the base64 alphabet, and the frame stays intact, which
    // separates this case from the frame errors.
    badBase64[cert.find('\n') + 5] = '*';
    // The key's body is put between certificate lines, with BEGIN and END changed alike. Frame and
    // base64 are then both good and only the content contradicts the label.
    std::string labelSwapped = "-----BEGIN CERTIFICATE-----" + key.substr(key.find('\n'));
    labelSwapped.replace(labelSwapped.find("-----END ENCRYPTED PRIVATE KEY-----"),
                         std::strlen("-----END ENCRYPTED PRIVATE KEY-----"),
                         "-----END CERTIFICATE-----");
    std::string rsaLabel = cert;
    // 17 and 15 are the lengths of "BEGIN CERTIFICATE" and "END CERTIFICATE". Both lines must
    // change together, or the text would have a frame whose two ends disagree.
    rsaLabel.replace(rsaLabel.find("BEGIN CERTIFICATE"), 17, "BEGIN RSA PRIVATE KEY");
    rsaLabel.replace(rsaLabel.find("END CERTIFICATE"), 15, "END RSA PRIVATE KEY");
    std::string plainKey = PemPrivateKey(pair.key);

    struct {
        const char *name;
        std::string text;
        int code;
    } cases[] = {
        {"empty", "", SKC_E_PEM_FRAME},
        {"no frame", "MIIBIjANBgkqhkiG9w0BAQEFAAOC\n", SKC_E_PEM_FRAME},
        {"no end line", noEnd, SKC_E_PEM_FRAME},
        {"bad base64", badBase64, SKC_E_PEM_BASE64},
        {"key under certificate label", labelSwapped, SKC_E_PEM_LABEL_MISMATCH},
        {"other label", rsaLabel, SKC_E_UNKNOWN_CONTENT},
        {"unencrypted key", plainKey, SKC_E_UNKNOWN_CONTENT},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Starting from a non-null pointer and a count of 7 shows that the failing call itself
        // resets both outputs; had they begun as null and 0, the checks below would prove nothing.
        // The pointer is never dereferenced.
        unsigned char *der = reinterpret_cast<unsigned char *>(1);
        unsigned count = 7;
        EXPECT_EQ(sk_if_PEM2BIN(c.text.c_str(), &der, &count), 0);
        ExpectFailure(c.code);
        EXPECT_EQ(der, nullptr);
        EXPECT_EQ(count, 0u);
    }
}

TEST_F(Converters, BytesThatAreNeitherContentFail) {
    Bytes cert = Der(pair.cert.get());
    // One zero byte after a complete certificate: a decoder that stops at the end of the structure
    // would accept it, so this case demands that the input be used up exactly.
    Bytes trailing = cert;
    trailing.push_back(0);
    // The key in its unencrypted form. BIN2PEM has to refuse it just as PEM2BIN refuses the PEM of
    // a plain key above.
    Bytes info = pair.privateKeyInfo;
    Bytes noise(300, 0x5A);
    for (const Bytes *bytes : {&trailing, &info, &noise}) {
        char *pem = reinterpret_cast<char *>(1);
        EXPECT_EQ(sk_if_BIN2PEM(bytes->data(), static_cast<unsigned>(bytes->size()), &pem), 0);
        ExpectFailure(SKC_E_UNKNOWN_CONTENT);
        EXPECT_EQ(pem, nullptr);
    }
}

// Each converter keeps its own block: a call of one leaves the other's
// block alone, and a block stays readable until its converter runs again.
TEST_F(Converters, EachBlockLivesUntilItsOwnConverterRunsAgain) {
    Bytes cert = Der(pair.cert.get());
    char *pem = nullptr;
    ASSERT_EQ(sk_if_BIN2PEM(cert.data(), static_cast<unsigned>(cert.size()), &pem), 1);
    // The copy is needed because the block behind pem is replaced by the second BIN2PEM call
    // below. After that call pem must not be read any more, while der must still be good.
    const std::string pemCopy = pem;
    unsigned char *der = nullptr;
    unsigned count = 0;
    ASSERT_EQ(sk_if_PEM2BIN(KeyPem(pair.keyFile).c_str(), &der, &count), 1);
    EXPECT_EQ(std::string(pem), pemCopy);
    const Bytes derCopy(der, der + count);
    char *keyPem = nullptr;
    ASSERT_EQ(
        sk_if_BIN2PEM(pair.keyFile.data(), static_cast<unsigned>(pair.keyFile.size()), &keyPem), 1);
    EXPECT_EQ(Bytes(der, der + count), derCopy);
    EXPECT_EQ(derCopy, pair.keyFile);
}

// The host's OpenSSL error queue: what was on it stays, and nothing of the
// toolkit's own failures is added to it.
TEST_F(Converters, OpenSslErrorQueueIsLeftAsFound) {
    ERR_clear_error();
    // An error of the host's own serves as marker. The queue is cleared first so that the marker
    // is its only entry and the final checks can account for everything on it.
    ERR_raise(ERR_LIB_USER, 42);
    const unsigned long hostError = ERR_peek_last_error();
    unsigned char *der = nullptr;
    unsigned count = 0;
    EXPECT_EQ(sk_if_PEM2BIN("-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n", &der,
                            &count),
              0);
    const Bytes junk = {0x30, 0x03, 0x02, 0x01, 0x00};
    CertInfo info;
    EXPECT_EQ(sk_if_CertExtract(junk.data(), static_cast<unsigned>(junk.size()), &info), 0);
    // The peek looks at the newest entry and the first get takes the oldest. Both being the marker
    // means nothing was added before or after it, and the second get then finds the queue empty.
    EXPECT_EQ(ERR_peek_last_error(), hostError);
    EXPECT_EQ(ERR_get_error(), hostError);
    EXPECT_EQ(ERR_get_error(), 0u) << "the toolkit left an error of its own";
}

// ---- Extraction --------------------------------------------------------------

std::time_t Utc(int y, int mo, int d, int h, int mi, int s) {
    // Value initialisation matters: the fields not set here, tm_isdst among them, must be zero.
    // struct tm counts years from 1900 and months from 0, so January 2030 becomes 130 and 0.
    struct tm t {};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    // timegm reads the fields as UTC whatever TZ says. mktime would shift the instants by the zone
    // of the machine or of the test, and the expected texts would no longer fit.
    return timegm(&t);
}

// One instant and how it must read on a clock in the given zone. notAfter is in UTC; validTo is
// the local text expected from the toolkit.
struct ZoneCase {
    const char *name;
    const char *tz;  // POSIX rules, so that no zone database is needed
    std::time_t notAfter;
    const char *validTo;
};

// Cases print as their names, so that test names stay the same from run to run.
void PrintTo(const ZoneCase &c, std::ostream *os) { *os << c.name; }

// Serves both TEST_P and TEST_F. The plain TEST_F cases run without a parameter, so SetUp and
// TearDown must not call GetParam.
class Extraction : public ToolkitTest, public ::testing::WithParamInterface<ZoneCase> {
  protected:
    void SetUp() override {
        ToolkitTest::SetUp();
        const char *old = getenv("TZ");
        // An unset TZ and an empty one are different settings, so whether it existed is remembered
        // apart from its text. The text is copied because the pointer from getenv may go stale
        // once setenv runs.
        hadTz = old != nullptr;
        if (old) oldTz = old;
    }
    void TearDown() override {
        if (hadTz) setenv("TZ", oldTz.c_str(), 1);
        else unsetenv("TZ");
        // The C library may keep the old zone's rules until tzset is called, so changing the
        // variable alone is not enough here or in the tests.
        tzset();
    }
    bool hadTz = false;
    std::string oldTz;
};

TEST_P(Extraction, ValidToIsLocalTimeOfTheZone) {
    const ZoneCase &c = GetParam();
    setenv("TZ", c.tz, 1);
    tzset();
    // The certificate is the same in each case except for its end date, and that date is absolute;
    // only the TZ set above decides how the toolkit has to print it.
    Cert cert = Ca().Certify(std::string(kHong) + "()0001", CachedRsaKey(1024),
                             Utc(2020, 3, 1, 0, 0, 0), c.notAfter, 0x1A2B3C);
    Bytes der = Der(cert.get());
    CertInfo info;
    // Leaves no zero byte in the record, so the comparison below holds only if the toolkit writes
    // the text together with its terminator.
    std::memset(&info, 0x55, sizeof info);
    ASSERT_EQ(sk_if_CertExtract(der.data(), static_cast<unsigned>(der.size()), &info), 1);
    EXPECT_STREQ(info.validTo, c.validTo);
}

// POSIX zone signs count westward, so "KST-9" is nine hours ahead of UTC: 18:30:05 on the 15th
// reads 03:30:05 on the 16th. New York is five hours behind in January (12:00 becomes 07:00) and
// four in July (08:00), so a fixed offset would fail one of the two. The last case has an end date
// past 2049, where X.509 changes from UTCTime to GeneralizedTime, and also rolls over into a new
// year.
INSTANTIATE_TEST_SUITE_P(
    Zones, Extraction,
    ::testing::Values(ZoneCase{"Utc", "UTC0", Utc(2030, 1, 15, 12, 0, 0), "2030-01-15 12:00:00"},
                      ZoneCase{"SeoulCrossesMidnight", "KST-9", Utc(2030, 1, 15, 18, 30, 5),
                               "2030-01-16 03:30:05"},
                      ZoneCase{"NewYorkWinter", "EST5EDT,M3.2.0,M11.1.0",
                               Utc(2030, 1, 15, 12, 0, 0), "2030-01-15 07:00:00"},
                      ZoneCase{"NewYorkSummer", "EST5EDT,M3.2.0,M11.1.0",
                               Utc(2030, 7, 15, 12, 0, 0), "2030-07-15 08:00:00"},
                      ZoneCase{"GeneralizedTimeAfter2049", "KST-9", Utc(2051, 12, 31, 15, 0, 0),
                               "2052-01-01 00:00:00"}),
    [](const ::testing::TestParamInfo<ZoneCase> &info) { return std::string(info.param.name); });

TEST_F(Extraction, OtherFieldsStandAtTheirDocumentedOffsets) {
    // A fixed zone makes the dates predictable: 03:00:00 UTC must read 12:00:00, and 14:59:59 must
    // read 23:59:59 on the same day. TearDown puts the old TZ back, also when an assertion ends
    // the test early.
    setenv("TZ", "KST-9", 1);
    tzset();
    Cert cert = Ca().Certify(std::string(kHong) + "()0001", CachedRsaKey(1024),
                             Utc(2024, 5, 1, 3, 0, 0), Utc(2025, 5, 1, 14, 59, 59), 0x1A2B3C);
    Bytes der = Der(cert.get());
    CertInfo info;
    ASSERT_EQ(sk_if_CertExtract(der.data(), static_cast<unsigned>(der.size()), &info), 1);
    // The fields are read at their raw byte offsets, not through members, because a host depends
    // on the layout of the record. A field that moved would still pass a check by name but not
    // this one.
    const char *base = reinterpret_cast<const char *>(&info);
    EXPECT_STREQ(base + SKC_CERTINFO_SERIAL_OFFSET, "1A2B3C");
    EXPECT_STREQ(base + SKC_CERTINFO_VALID_FROM_OFFSET, "2024-05-01 12:00:00");
    EXPECT_STREQ(info.validTo, "2025-05-01 23:59:59");
    // The names are expected with the most specific part first and the country last, joined by
    // commas without blanks.
    EXPECT_EQ(Utf8(base + SKC_CERTINFO_SUBJECT_OFFSET),
              std::string("CN=") + kHong + "()0001,OU=personal4IB,O=SignKorea,C=KR");
    EXPECT_EQ(Utf8(base + SKC_CERTINFO_ISSUER_OFFSET), "CN=SKComdIF Test CA,O=SignKorea,C=KR");
}

TEST_F(Extraction, NotACertificateFails) {
    Cert cert = Ca().Certify("x", CachedRsaKey(1024), DaysFromNow(-1), DaysFromNow(1));
    Bytes der = Der(cert.get());
    // Without its last 10 bytes the certificate is shorter than its outer length field says, so
    // decoding has to fail even though the beginning looks right.
    Bytes cut(der.begin(), der.end() - 10);
    CertInfo info;
    EXPECT_EQ(sk_if_CertExtract(cut.data(), static_cast<unsigned>(cut.size()), &info), 0);
    ExpectFailure(SKC_E_CERT_INVALID);
    const Bytes junk = {0x30, 0x01, 0x00};
    EXPECT_EQ(sk_if_CertExtract(junk.data(), static_cast<unsigned>(junk.size()), &info), 0);
    ExpectFailure(SKC_E_CERT_INVALID);
}

// ---- Context, preset and select ----------------------------------------------

class Selecting : public ToolkitTest {
  protected:
    Selecting()
        : current(MakePair(Ca(), PairPlan())), other(MakePair(Ca(), [] {
              PairPlan s;
              s.keyIndex = 1;
              s.cn = "other";
              return s;
          }())) {}
    Pair current;
    Pair other;
};

TEST_F(Selecting, PerUserRootComesFirstWhereTheVersionHasIt) {
    // Both roots get a folder of the same name with different certificates, so the certificate
    // that comes back shows which root was searched first.
    PutPair(Root::kPerUser, "cert1", current);
    PutPair(Root::kShared, "cert1", other);
    struct {
        const char *osMajor;
        const Pair *expected;
    } cases[] = {{"10", &current}, {"6", &current}, {"5", &other}, {"not-a-number", &other}};
    // 6 is the lowest version with a per-user store, so 10 and 6 must find the first pair. With 5,
    // and with a text that is no number, that root is left out and the shared folder answers,
    // though the per-user one is still on disk.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.osMajor);
        setenv("TAV_OS_MAJOR", c.osMajor, 1);
        auto record = Record("cert1");
        ASSERT_EQ(SelectAndPreset(record.get(), SELECT_VERIFY), 0);
        EXPECT_EQ(Bytes(record->certData, record->certData + record->certDataLen),
                  Der(c.expected->cert.get()));
    }
}

TEST_F(Selecting, SharedRootServesWhenThePerUserRootLacksTheFolder) {
    PutPair(Root::kShared, "cert1", other);
    // Gives the per-user root a folder of another name, so that the root exists and only cert1 is
    // absent from it. The search has to go on to the shared root because of the folder, not
    // because the whole root is missing.
    PutPair(Root::kPerUser, "cert2", current);
    auto record = Record("cert1");
    ASSERT_EQ(SelectAndPreset(record.get(), SELECT_CHANGE_PASSWORD), 0);
    EXPECT_EQ(Bytes(record->certData, record->certData + record->certDataLen),
              Der(other.cert.get()));
}

TEST_F(Selecting, NamesThatAreNotOnePlainComponentNeverFormAPath) {
    // Something real where each name would lead if it were used as a path.
    PutPair(Root::kShared, "cert1", current);
    // This stands beside the User folder, one level above the certificate folders, where
    // "..\Other" would lead from the shared root. With a full pair there, a name that slipped
    // through would make the select succeed.
    store_.MakeDirectory("C:\\Program Files\\NPKI\\SignKorea\\Other");
    store_.Write("C:\\Program Files\\NPKI\\SignKorea\\Other\\signCert.der",
                 ToString(Der(current.cert.get())));
    store_.Write("C:\\Program Files\\NPKI\\SignKorea\\Other\\signPri.key",
                 ToString(current.keyFile));
    // Three kinds of name are covered: empty, made only of dots and blanks, and containing a
    // separator or colon. "cert1\" would reach the real folder cert1, so it must be refused for
    // its form and not because nothing is found.
    for (const char *name :
         {"", ".", "..", "...", " . ", "..\\Other", "../Other", "cert1\\", "C:cert1", "a/b"}) {
        SCOPED_TRACE(name);
        auto record = Record(name);
        EXPECT_EQ(sk_if_CertSetSelectExt(record.get(), SELECT_VERIFY, SELECT_OPTIONS), 0);
        ExpectFailure(SKC_E_BAD_FOLDER_NAME);
        EXPECT_EQ(record->certDataLen, 0u);
    }
}

TEST_F(Selecting, EachShortcomingOfTheFolderHasItsCode) {
    PairPlan expiredPlan;
    expiredPlan.validFromDays = -400;
    expiredPlan.validToDays = -1;
    Pair expired = MakePair(Ca(), expiredPlan);
    // A null key leaves signPri.key out. Each folder lacks or spoils one thing, so the code can be
    // traced to it.
    PutFolder(Root::kPerUser, "nokey", Der(current.cert.get()), nullptr);
    // This certificate and the next consist of the same filler byte with a good key beside them.
    // Only the size differs: 2049 bytes must be refused for their length, while 100 bytes get as
    // far as decoding and fail there.
    PutFolder(Root::kPerUser, "toolarge", Bytes(2049, 0x30), &current.keyFile);
    PutFolder(Root::kPerUser, "garbage", Bytes(100, 0x30), &current.keyFile);
    store_.MakeDirectory(FolderPath(Root::kPerUser, "nocert"));
    PutPair(Root::kPerUser, "expired", expired);
    PutPair(Root::kPerUser, "good", current);

    struct {
        const char *folder;
        unsigned mode;
        int code;
    } cases[] = {
        {"missing", SELECT_VERIFY, SKC_E_FOLDER_NOT_FOUND},
        {"nocert", SELECT_VERIFY, SKC_E_CERT_UNREADABLE},
        {"toolarge", SELECT_VERIFY, SKC_E_CERT_TOO_LARGE},
        {"garbage", SELECT_VERIFY, SKC_E_CERT_INVALID},
        {"nokey", SELECT_VERIFY, SKC_E_KEY_MISSING},
        {"nokey", SELECT_CHANGE_PASSWORD, SKC_E_KEY_MISSING},
        {"nokey", SELECT_RENEW, 0},
        {"expired", SELECT_VERIFY, SKC_E_CERT_EXPIRED},
        {"expired", SELECT_RENEW, SKC_E_CERT_EXPIRED},
        {"good", 0x12345678u, SKC_E_BAD_SELECT_MODE},
        {"good", SELECT_VERIFY, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.folder) + " mode " + std::to_string(c.mode));
        auto record = Record(c.folder);
        int result = sk_if_CertSetSelectExt(record.get(), c.mode, SELECT_OPTIONS);
        // Select answers 1 for success and 0 for failure, while preset answers 0 for success and a
        // negative number for failure; the two must not be checked alike.
        EXPECT_EQ(result, c.code == 0 ? 1 : 0);
        if (c.code == 0) {
            EXPECT_EQ(sk_if_GetLastErrorCode(), 0);
            EXPECT_GT(record->certDataLen, 0u);
        } else {
            // The code is checked before preset is called, because preset fails too and records a
            // failure of its own.
            ExpectFailure(c.code);
            EXPECT_EQ(sk_if_cert_preset_context(&context_, record.get()), -1);
        }
    }
}

TEST_F(Selecting, ExpiryCheckCanBeSwitchedOffAndOnAgain) {
    PairPlan plan;
    // The certificate ran out five days ago; folder, key and password are all good, so the expiry
    // check is the only thing that can stop this select.
    plan.validFromDays = -400;
    plan.validToDays = -5;
    Pair expired = MakePair(Ca(), plan);
    PutPair(Root::kPerUser, "expired", expired);
    auto record = Record("expired", plan.password);
    ASSERT_EQ(sk_if_SetExipreCheckSkip(1), 1);
    ASSERT_EQ(SelectAndPreset(record.get(), SELECT_VERIFY), 0);
    EXPECT_EQ(sk_if_VerifyPassword(record.get()), 1);
    // The switch applies to later selects. The same record, accepted a moment ago, is now refused,
    // and that refusal also drops the selection made before, as the last two lines show.
    ASSERT_EQ(sk_if_SetExipreCheckSkip(0), 1);
    EXPECT_EQ(SelectAndPreset(record.get(), SELECT_VERIFY), SKC_E_CERT_EXPIRED);
    // Switching the check leaves the failure readable.
    sk_if_SetExipreCheckSkip(1);
    // The switch is process-wide, so it has to be off again when the test ends, or later tests
    // would accept expired certificates.
    sk_if_SetExipreCheckSkip(0);
    ExpectFailure(SKC_E_CERT_EXPIRED);
    EXPECT_EQ(sk_if_VerifyPassword(record.get()), 0) << "a failed select leaves no selection";
    ExpectFailure(SKC_E_NOT_SELECTED);
}

TEST_F(Selecting, PresetNeedsTheInitialisedContextAndASelectOfThisRecord) {
    PutPair(Root::kPerUser, "good", current);
    auto selected = Record("good");
    // It has the same contents as the selected record but another address. The selection belongs
    // to the record it was made for, so an equal copy must not count.
    auto never = Record("good");
    ASSERT_EQ(sk_if_CertSetSelectExt(selected.get(), SELECT_VERIFY, SELECT_OPTIONS), 1);
    // All zero, as a host would have it before initialisation: it is neither the address the
    // toolkit remembers nor does it carry the mark written at the start.
    ToolkitContext stranger{};
    struct {
        const char *name;
        ToolkitContext *context;
        CertSelect *record;
        int code;
    } cases[] = {
        {"fine", &context_, selected.get(), 0},
        {"record never selected", &context_, never.get(), SKC_E_NOT_SELECTED},
        {"context never initialised", &stranger, selected.get(), SKC_E_BAD_CONTEXT},
        {"no context", nullptr, selected.get(), SKC_E_BAD_ARGUMENT},
    };
    // The good combination comes first to show that the selection stands. Each later row then
    // changes a single argument, so its code can only come from that argument.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        int result = sk_if_cert_preset_context(c.context, c.record);
        if (c.code == 0) {
            EXPECT_EQ(result, 0);
        } else {
            EXPECT_LT(result, 0);
            ExpectFailure(c.code);
        }
    }
    // The folder name changed under the selection.
    std::strcpy(selected->folderName, "other");
    // The record is still the selected one, but the selection remembers the folder name as it was
    // at the time; once the two differ, the selection no longer counts for this record.
    EXPECT_LT(sk_if_cert_preset_context(&context_, selected.get()), 0);
    ExpectFailure(SKC_E_NOT_SELECTED);
}

TEST_F(Selecting, CleanUpEndsContextAndSelection) {
    PutPair(Root::kPerUser, "good", current);
    auto record = Record("good", "pass1234");
    ASSERT_EQ(SelectAndPreset(record.get(), SELECT_VERIFY), 0);
    // Clean-up forgets the selection as well as the context, yet each call after it must report
    // the missing initialisation: that check has to come before the one for a selection.
    sk_if_CleanUp(0);
    EXPECT_LT(sk_if_cert_preset_context(&context_, record.get()), 0);
    ExpectFailure(SKC_E_NOT_INITIALISED);
    EXPECT_EQ(sk_if_CertSetSelectExt(record.get(), SELECT_VERIFY, SELECT_OPTIONS), 0);
    ExpectFailure(SKC_E_NOT_INITIALISED);
    EXPECT_EQ(sk_if_VerifyPassword(record.get()), 0);
    ExpectFailure(SKC_E_NOT_INITIALISED);
    // And a new start works as the first did.
    ASSERT_EQ(sk_if_cert_InitContextApp(&context_, 0, 0), 0);
    // The record is selected anew because the earlier selection ended with the clean-up;
    // initialising again does not bring it back.
    EXPECT_EQ(SelectAndPreset(record.get(), SELECT_VERIFY), 0);
    EXPECT_EQ(sk_if_VerifyPassword(record.get()), 1);
}

// The legacy provider goes into the toolkit's own library context only.
TEST_F(Selecting, HostsDefaultLibraryContextStaysWithoutSeed) {
    PutPair(Root::kPerUser, "good", current);
    auto record = Record("good", "pass1234");
    ASSERT_EQ(SelectAndPreset(record.get(), SELECT_VERIFY), 0);
    // The verification must have worked before the checks below mean anything: it proves that the
    // toolkit has SEED at its disposal while the default context, asked for with a null pointer,
    // has not.
    ASSERT_EQ(sk_if_VerifyPassword(record.get()), 1) << "a SEED key opened";
    EXPECT_EQ(OSSL_PROVIDER_available(nullptr, "legacy"), 0);
    EVP_CIPHER *seed = EVP_CIPHER_fetch(nullptr, "SEED-CBC", nullptr);
    EXPECT_EQ(seed, nullptr);
    EVP_CIPHER_free(seed);
    // The failed fetch was expected, but it leaves an entry on this thread's error queue, which
    // must not reach later tests.
    ERR_clear_error();
}

// ---- Password verification and change ------------------------------------------

struct SchemeCase {
    const char *name;
    Protect protect;
    int bits;
};

// Cases print as their names, so that test names stay the same from run to run.
void PrintTo(const SchemeCase &c, std::ostream *os) { *os << c.name; }

class Passwords : public ToolkitTest, public ::testing::WithParamInterface<SchemeCase> {
  protected:
    // Each test writes the key file afresh, which matters because the change test rewrites it. The
    // parameter decides the protection scheme and the RSA key size; all else comes from the
    // default plan.
    void SetUp() override {
        ToolkitTest::SetUp();
        plan.protect = GetParam().protect;
        plan.bits = GetParam().bits;
        pair = MakePair(Ca(), plan);
        PutPair(Root::kPerUser, "cert1", pair);
    }
    PairPlan plan;
    Pair pair;
};

TEST_P(Passwords, VerifyOpensTheKeyAndShowsTheSubject) {
    auto record = Record("cert1", plan.password);
    ASSERT_EQ(SelectAndPreset(record.get(), SELECT_VERIFY), 0);
    ASSERT_EQ(sk_if_VerifyPassword(record.get()), 1);
    EXPECT_EQ(sk_if_GetLastErrorCode(), 0);
    // The subject comes from the certificate but is shown only after the key has opened, so a
    // right text here also means the password was accepted.
    EXPECT_EQ(Utf8(record->resultArea),
              std::string("CN=") + plan.cn + ",OU=personal4IB,O=SignKorea,C=KR");
}

TEST_P(Passwords, VerifyRefusesAWrongPassword) {
    // One wrong last character, no password at all, and the right letters in the wrong case.
    // Selecting still succeeds with each of them, because the password is first tried when the key
    // is opened.
    for (const char *wrong : {"pass1235", "", "PASS1234"}) {
        auto record = Record("cert1", wrong);
        ASSERT_EQ(SelectAndPreset(record.get(), SELECT_VERIFY), 0);
        EXPECT_EQ(sk_if_VerifyPassword(record.get()), 0) << wrong;
        ExpectFailure(SKC_E_WRONG_PASSWORD);
        // After a refusal the result must be empty, so that a host which overlooks the return
        // value does not show a subject.
        EXPECT_STREQ(record->resultArea, "");
    }
}

TEST_P(Passwords, ChangeReencryptsUnderTheSameSchemeAndKeepsTheAttributes) {
    // Taken before the change, since the toolkit replaces this file in place and the old
    // parameters are needed for the comparison below.
    const Bytes before = ReadFile(Root::kPerUser, "cert1", "signPri.key");
    auto record = Record("cert1", plan.password, "n3w-Pass!");
    record->changeMode = 1;
    ASSERT_EQ(SelectAndPreset(record.get(), SELECT_CHANGE_PASSWORD), 0);
    ASSERT_EQ(sk_if_CertManager_ChangePWD(record.get()), 1);

    const Bytes after = ReadFile(Root::kPerUser, "cert1", "signPri.key");
    Bytes info;
    // The new file is opened by the test's own decryption first. If the toolkit alone were asked,
    // an error made alike in its writing and reading would go unnoticed.
    ASSERT_TRUE(DecryptKeyFile(after, "n3w-Pass!", &info));
    // Comparing the whole decrypted structure byte for byte covers the key and the attributes
    // stored beside it; a key that was decoded and rebuilt without its attributes would fail here.
    EXPECT_EQ(info, pair.privateKeyInfo);
    EXPECT_EQ(RandomNumOf(info), plan.randomNum);
    // info is passed again here and may be overwritten, so this has to follow the checks that read
    // it.
    EXPECT_FALSE(DecryptKeyFile(after, plan.password, &info));
    KeyFileShape was, is;
    ASSERT_TRUE(ShapeOf(before, &was));
    ASSERT_TRUE(ShapeOf(after, &is));
    // Scheme, iteration count, PRF and cipher have to survive the change, so that other programs
    // can go on reading the file. Only the salt must be new, which is why it is the one field
    // compared for difference.
    EXPECT_EQ(is.algorithmOid, was.algorithmOid);
    EXPECT_EQ(is.iterations, was.iterations);
    EXPECT_EQ(is.prfOid, was.prfOid);
    EXPECT_EQ(is.cipherOid, was.cipherOid);
    EXPECT_NE(is.salt, was.salt);

    // The toolkit itself now takes the new password and no longer the old.
    auto again = Record("cert1", "n3w-Pass!");
    ASSERT_EQ(SelectAndPreset(again.get(), SELECT_VERIFY), 0);
    EXPECT_EQ(sk_if_VerifyPassword(again.get()), 1);
    auto old = Record("cert1", plan.password);
    ASSERT_EQ(SelectAndPreset(old.get(), SELECT_VERIFY), 0);
    EXPECT_EQ(sk_if_VerifyPassword(old.get()), 0);
    ExpectFailure(SKC_E_WRONG_PASSWORD);
}

TEST_P(Passwords, RefusedChangesLeaveTheKeyFileAlone) {
    const Bytes before = ReadFile(Root::kPerUser, "cert1", "signPri.key");
    struct {
        const char *name;
        std::string password;
        std::string newPassword;
        int code;
    } cases[] = {
        {"empty new password", plan.password, "", SKC_E_EMPTY_NEW_PASSWORD},
        {"wrong password", "wrong", "n3w", SKC_E_WRONG_PASSWORD},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto record = Record("cert1", c.password, c.newPassword);
        record->changeMode = 1;
        ASSERT_EQ(SelectAndPreset(record.get(), SELECT_CHANGE_PASSWORD), 0);
        EXPECT_EQ(sk_if_CertManager_ChangePWD(record.get()), 0);
        ExpectFailure(c.code);
        // The file is compared as a whole, because even a rewrite under the same password would
        // change it through a new salt.
        EXPECT_EQ(ReadFile(Root::kPerUser, "cert1", "signPri.key"), before);
    }
}

// Both SEED schemes are run with both key sizes, and AES with 2048 bits only. The names given here
// become part of the test names.
INSTANTIATE_TEST_SUITE_P(Schemes, Passwords,
                         ::testing::Values(SchemeCase{"SeedSha1_1024", Protect::kSeedSha1, 1024},
                                           SchemeCase{"SeedSha1_2048", Protect::kSeedSha1, 2048},
                                           SchemeCase{"Pbes2Seed_1024", Protect::kPbes2Seed, 1024},
                                           SchemeCase{"Pbes2Seed_2048", Protect::kPbes2Seed, 2048},
                                           SchemeCase{"Pbes2Aes_2048", Protect::kPbes2Aes, 2048}),
                         [](const ::testing::TestParamInfo<SchemeCase> &info) {
                             return std::string(info.param.name);
                         });

class KeyProblems : public ToolkitTest {};

TEST_F(KeyProblems, EachProblemOfTheKeyFileHasItsCode) {
    PairPlan plan;
    Pair pair = MakePair(Ca(), plan);
    PairPlan otherPlan;
    // A different key index gives a different key, while the password stays the default one. The
    // mismatched folder therefore opens without trouble, and only the comparison with the
    // certificate can refuse it.
    otherPlan.keyIndex = 1;
    Pair other = MakePair(Ca(), otherPlan);
    // The other pair's key under this pair's certificate.
    PutFolder(Root::kPerUser, "mismatch", Der(pair.cert.get()), &other.keyFile);
    Bytes garbage(500, 0x42);
    PutFolder(Root::kPerUser, "garbage", Der(pair.cert.get()), &garbage);
    PutPair(Root::kPerUser, "good", pair);

    struct {
        const char *folder;
        std::string password;
        int code;
    } cases[] = {
        {"mismatch", plan.password, SKC_E_KEY_MISMATCH},
        {"garbage", plan.password, SKC_E_KEY_INVALID},
        {"good", std::string(40, 'x'), SKC_E_PASSWORD_TOO_LONG},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.folder);
        auto record = Record(c.folder);
        // Fill the whole field, with no terminating zero, where asked.
        std::memset(record->password, 0, sizeof record->password);
        // Shorter passwords leave the rest of the field zero from the memset above. The copy is
        // limited to the size of the field, so the 40 characters cannot run over into the next
        // member.
        std::memcpy(record->password, c.password.data(),
                    std::min(c.password.size(), sizeof record->password));
        // The select has to succeed in all three rows: it does not open the key, so these problems
        // come to light only when the password is verified.
        ASSERT_EQ(SelectAndPreset(record.get(), SELECT_VERIFY), 0);
        EXPECT_EQ(sk_if_VerifyPassword(record.get()), 0);
        ExpectFailure(c.code);
    }
}

TEST_F(KeyProblems, LongSubjectIsCutOnACharacterBoundary) {
    // Three OUs of 60 Korean characters each: far more than the field holds.
    std::string korean;
    // Each character takes three bytes in UTF-8 but two in code page 949, so one OU is 180 bytes
    // here and 120 in the record, and the three together come to 360.
    for (int i = 0; i < 60; ++i) korean += "\xEA\xB0\x80";  // 가
    PairPlan plan;
    Pair pair;
    pair.key = CachedRsaKey(1024);
    // The pair is put together by hand so that the OU list can be handed to Certify, with a bar
    // between the units. The plan above supplies only the password.
    pair.cert = Ca().Certify(std::string(kHong), pair.key, DaysFromNow(-1), DaysFromNow(100), 0,
                             korean + "|" + korean + "|" + korean);
    pair.privateKeyInfo = PrivateKeyInfo(pair.key);
    pair.keyFile = EncryptPbes2(pair.privateKeyInfo, plan.password, "SEED-CBC", NID_hmacWithSHA256,
                                2048);
    PutPair(Root::kPerUser, "long", pair);
    auto record = Record("long", plan.password);
    ASSERT_EQ(SelectAndPreset(record.get(), SELECT_VERIFY), 0);
    ASSERT_EQ(sk_if_VerifyPassword(record.get()), 1);
    const std::string shown = record->resultArea;
    EXPECT_LE(shown.size(), sizeof record->resultArea - 1);
    // One byte of the field is for the terminator, so at most its size less one is text. A
    // two-byte character that would not fit whole may leave one more byte unused, hence the lower
    // bound of size less two.
    EXPECT_GE(shown.size(), sizeof record->resultArea - 2) << "cut earlier than needed";
    std::string utf8;
    EXPECT_TRUE(Cp949ToUtf8(shown, &utf8)) << "a character was split";
    const std::string full = std::string("CN=") + kHong + ",OU=" + korean;
    // Checks that the cut happened at the end only: the common name and the first OU, 133 bytes in
    // code page 949, must be there in full and in order.
    EXPECT_EQ(utf8.compare(0, full.size(), full), 0);
}

}  // namespace
