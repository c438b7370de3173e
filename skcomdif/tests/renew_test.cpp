// SPDX-License-Identifier: Apache-2.0
// renew_test.cpp - renewal through libSKComdIF.so against an in-process CMP
// responder on a loopback port: the new pair replaces the old one only when
// the CA granted a certificate that the toolkit could check, and on every
// failure it reports the old pair is still on disk byte for byte.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "cmp_responder.h"
#include "errors.h"
#include "material.h"
#include "skcomdif_standin.h"
#include "toolkit_fixture.h"

using namespace skctest;

namespace {

// Checks the number and the text together. The cast works because the integer codes and skc::Code
// share their values: 2501, for example, is looked up as the same number in the enum.
void ExpectFailure(int code) {
    EXPECT_EQ(sk_if_GetLastErrorCode(), code);
    EXPECT_STREQ(sk_if_GetLastErrorMsg(), skc::MessageOf(static_cast<skc::Code>(code)));
}

// A port with nothing listening on it: bound, then closed again.
int UnusedPort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
    // The address was bound with port 0, so the number the kernel chose is known only after this
    // call.
    getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size);
    close(fd);
    return ntohs(address.sin_port);
}

// A test calls Install for the old pair, PointAt for the server and then Renew, in that order. The
// settings reach the toolkit through environment variables, so they must be in place before Renew
// runs.
class Renewal : public ToolkitTest {
  protected:
    void SetUp() override {
        ToolkitTest::SetUp();
        unsetenv("http_proxy");
        unsetenv("HTTP_PROXY");
        trustedFile = store_.root() + "/trusted-ca.pem";
        // The temporary stream closes at the end of the statement, so the certificate is fully
        // written before the toolkit opens the file.
        std::ofstream(trustedFile) << Pem(Ca().cert());
        setenv("SKCOMDIF_CMP_TRUSTED", trustedFile.c_str(), 1);
        setenv("SKCOMDIF_CMP_PATH", "pkix/", 1);
        // Without a supplied key the toolkit has to generate one, which the scheme tests rely on
        // when they expect a key different from the old one.
        unsetenv("SKCOMDIF_CMP_NEWKEY");
        // An absent server fails after this long, not after the default.
        setenv("SKCOMDIF_CMP_TIMEOUT", "2", 1);
    }
    // Environment variables belong to the whole process. Removing them keeps the next test from
    // reaching for a responder port that has since closed.
    void TearDown() override {
        unsetenv("SKCOMDIF_CMP_SERVER");
        unsetenv("SKCOMDIF_CMP_TRUSTED");
        unsetenv("SKCOMDIF_CMP_PATH");
    }

    // Keeps the plan as well as the pair, because tests later take the password and the random
    // number from it. The snapshots are what ExpectOldPairInPlace compares against, so Install
    // must run before any renewal.
    void Install(const PairPlan &s) {
        plan = s;
        pair = MakePair(Ca(), plan);
        PutPair(Root::kPerUser, "cert1", pair);
        oldCert = ReadFile(Root::kPerUser, "cert1", "signCert.der");
        oldKey = ReadFile(Root::kPerUser, "cert1", "signPri.key");
    }
    // 355 days behind and 10 ahead make a 365-day certificate near its end. The elliptic-curve
    // case passes 0 for bits and sets the curve afterwards.
    static PairPlan DueIn10Days(Protect protect, int bits) {
        PairPlan s;
        s.protect = protect;
        s.bits = bits;
        s.validFromDays = -355;
        s.validToDays = 10;
        return s;
    }
    void PointAt(int port) {
        setenv("SKCOMDIF_CMP_SERVER", ("127.0.0.1:" + std::to_string(port)).c_str(), 1);
    }
    // Select for renewal, preset, renew: 1 or 0 as the toolkit answers.
    int Renew(const std::string &password) {
        // Each call replaces the previous record. It is held in the fixture because a test may
        // read the certificate data from it after the renewal.
        record = Record("cert1", password);
        EXPECT_EQ(SelectAndPreset(record.get(), SELECT_RENEW), 0);
        return sk_if_CertManager_CertNew(record.get());
    }
    void ExpectOldPairInPlace() {
        EXPECT_EQ(ReadFile(Root::kPerUser, "cert1", "signCert.der"), oldCert);
        EXPECT_EQ(ReadFile(Root::kPerUser, "cert1", "signPri.key"), oldKey);
    }

    std::string trustedFile;
    PairPlan plan;
    Pair pair;
    Bytes oldCert, oldKey;
    std::unique_ptr<CertSelect> record;
};

struct RenewCase {
    const char *name;
    Protect protect;
    int bits;
    // Set only by the elliptic-curve row; the RSA rows are described by bits alone.
    const char *curve = "";
};

// Cases print as their names, so that test names stay the same from run to run.
void PrintTo(const RenewCase &c, std::ostream *os) { *os << c.name; }

// Every row gets its own fixture, and so its own installed pair and responder.
class RenewalSchemes : public Renewal, public ::testing::WithParamInterface<RenewCase> {};

TEST_P(RenewalSchemes, NewPairReplacesTheOldUnderTheSamePasswordAndScheme) {
    PairPlan due = DueIn10Days(GetParam().protect, GetParam().bits);
    // The curve must be set before Install, which generates the key from the plan.
    due.curve = GetParam().curve;
    Install(due);
    CmpResponder::Options options;
    options.ca = &Ca();
    CmpResponder responder(options);
    PointAt(responder.port());

    ASSERT_EQ(Renew(plan.password), 1) << sk_if_GetLastErrorCode();
    EXPECT_EQ(sk_if_GetLastErrorCode(), 0);
    // One request and one confirmation show that the exchange ran to its end without a retry.
    EXPECT_EQ(responder.certificateRequests(), 1);
    EXPECT_EQ(responder.confirmations(), 1);

    const Bytes newCert = ReadFile(Root::kPerUser, "cert1", "signCert.der");
    const Bytes newKey = ReadFile(Root::kPerUser, "cert1", "signPri.key");
    EXPECT_EQ(newCert, responder.lastCertificate());
    // The caller's record must carry the new certificate too, not only the file on disk; a caller
    // that goes on using the record would otherwise see the old one.
    EXPECT_EQ(Bytes(record->certData, record->certData + record->certDataLen), newCert);

    Bytes info;
    ASSERT_TRUE(DecryptKeyFile(newKey, plan.password, &info)) << "same password opens the new key";
    EXPECT_EQ(RandomNumOf(info), plan.randomNum);
    Key key = KeyOf(info);
    ASSERT_TRUE(key);
    // Compared with the old key rather than the plan: for P-256 the plan says 0 bits, while the
    // key itself reports 256.
    EXPECT_EQ(EVP_PKEY_get_base_id(key.get()), EVP_PKEY_get_base_id(pair.key));
    EXPECT_EQ(EVP_PKEY_get_bits(key.get()), EVP_PKEY_get_bits(pair.key));
    EXPECT_NE(EVP_PKEY_eq(key.get(), pair.key), 1) << "a new key, not the old one";
    // d2i_X509 moves the pointer it is given past the parsed bytes, so it gets a copy.
    const unsigned char *p = newCert.data();
    Cert cert(d2i_X509(nullptr, &p, static_cast<long>(newCert.size())));
    ASSERT_TRUE(cert);
    // The certificate and the key file are written separately, so this checks that the two on disk
    // belong together.
    EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(cert.get()), key.get()), 1);
    EXPECT_EQ(
        X509_NAME_cmp(X509_get_subject_name(cert.get()), X509_get_subject_name(pair.cert.get())),
        0);

    // The encrypted bytes must differ because they hold another key, so only the parameters of the
    // protection are compared: algorithm, iteration count, PRF and cipher.
    KeyFileShape was, is;
    ASSERT_TRUE(ShapeOf(oldKey, &was));
    ASSERT_TRUE(ShapeOf(newKey, &is));
    EXPECT_EQ(is.algorithmOid, was.algorithmOid);
    EXPECT_EQ(is.iterations, was.iterations);
    EXPECT_EQ(is.prfOid, was.prfOid);
    EXPECT_EQ(is.cipherOid, was.cipherOid);

    // The toolkit itself accepts the new pair.
    auto verify = Record("cert1", plan.password);
    ASSERT_EQ(SelectAndPreset(verify.get(), SELECT_VERIFY), 0);
    EXPECT_EQ(sk_if_VerifyPassword(verify.get()), 1);
}

// The last argument builds each test name from the row's name, giving for example a test that ends
// in /SeedSha1_1024. The names must therefore be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Schemes, RenewalSchemes,
    ::testing::Values(RenewCase{"SeedSha1_1024", Protect::kSeedSha1, 1024},
                      RenewCase{"Pbes2Seed_2048", Protect::kPbes2Seed, 2048},
                      RenewCase{"Pbes2Aes_1024", Protect::kPbes2Aes, 1024},
                      RenewCase{"Pbes2Seed_EcP256", Protect::kPbes2Seed, 0, "P-256"}),
    [](const ::testing::TestParamInfo<RenewCase> &info) { return std::string(info.param.name); });

TEST_F(Renewal, RefusalByTheCaIsCode2501AndChangesNothing) {
    Install(DueIn10Days(Protect::kPbes2Seed, 1024));
    CmpResponder::Options options;
    options.ca = &Ca();
    options.answer = CmpResponder::Answer::kRefuse;
    CmpResponder responder(options);
    PointAt(responder.port());
    EXPECT_EQ(Renew(plan.password), 0);
    ExpectFailure(2501);
    // Shows that the request did reach the CA, so the failure is its refusal and not an earlier
    // local error.
    EXPECT_EQ(responder.certificateRequests(), 1);
    ExpectOldPairInPlace();
}

// The two rows stop at different checks, which is why their codes differ: one at who signed the
// answer, the other at whether the certificate fits the requested key.
TEST_F(Renewal, AnswersThatCannotBeTrustedChangeNothing) {
    Install(DueIn10Days(Protect::kSeedSha1, 1024));
    static TestCa stranger("Stranger CA", 1);
    struct {
        const char *name;
        const TestCa *signer;
        CmpResponder::Answer answer;
        int code;
    } cases[] = {
        {"answer signed under another CA", &stranger, CmpResponder::Answer::kCertify,
         SKC_E_CMP_UNTRUSTED},
        {"certificate for another key", nullptr, CmpResponder::Answer::kCertifyOtherKey,
         SKC_E_CMP_BAD_NEW_CERT},
    };
    // The pair is installed once for both rows. Each round must leave it untouched, or the next
    // would start from a different state.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        CmpResponder::Options options;
        options.ca = &Ca();
        options.signer = c.signer;
        options.answer = c.answer;
        CmpResponder responder(options);
        PointAt(responder.port());
        EXPECT_EQ(Renew(plan.password), 0);
        ExpectFailure(c.code);
        ExpectOldPairInPlace();
    }
}

TEST_F(Renewal, FailuresBeforeAnyAnswerChangeNothing) {
    Install(DueIn10Days(Protect::kPbes2Aes, 1024));
    CmpResponder::Options options;
    options.ca = &Ca();
    // One responder serves all rows, so its request count covers the whole table.
    CmpResponder responder(options);
    const std::string missingFile = store_.root() + "/no-such-ca.pem";
    const std::string notPem = store_.root() + "/not-pem.txt";
    std::ofstream(notPem) << "not a certificate\n";
    struct {
        const char *name;
        const char *server;  // null: unset
        std::string trusted;
        // Renew expects selecting and presetting to succeed even with the wrong password, so the
        // row requires the error to come from the renewal call itself.
        std::string password;
        int code;
    } cases[] = {
        {"no server configured", nullptr, trustedFile, plan.password, SKC_E_CMP_NOT_CONFIGURED},
        {"server without port", "127.0.0.1", trustedFile, plan.password, SKC_E_CMP_NOT_CONFIGURED},
        {"no trust anchor", "responder", "", plan.password, SKC_E_CMP_NOT_CONFIGURED},
        {"trust anchor missing", "responder", missingFile, plan.password,
         SKC_E_CMP_TRUST_UNREADABLE},
        {"trust anchor not PEM", "responder", notPem, plan.password, SKC_E_CMP_TRUST_UNREADABLE},
        {"wrong password", "responder", trustedFile, "wrong", SKC_E_WRONG_PASSWORD},
        {"nobody listening", "closed", trustedFile, plan.password, SKC_E_CMP_TRANSPORT},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.server) {
            unsetenv("SKCOMDIF_CMP_SERVER");
        } else if (std::string(c.server) == "responder") {
            PointAt(responder.port());
        } else if (std::string(c.server) == "closed") {
            PointAt(UnusedPort());
        } else {
            setenv("SKCOMDIF_CMP_SERVER", c.server, 1);
        }
        // Set again in every round, because an earlier row may have left a bad path behind.
        setenv("SKCOMDIF_CMP_TRUSTED", c.trusted.c_str(), 1);
        EXPECT_EQ(Renew(c.password), 0);
        ExpectFailure(c.code);
        ExpectOldPairInPlace();
    }
    // Still zero after all rows, including those that pointed at the live responder: a bad trust
    // anchor or password must stop the renewal before a certificate is requested.
    EXPECT_EQ(responder.certificateRequests(), 0);
}

// The key file cannot be replaced (a directory now stands in its place):
// the certificate that was already replaced is put back.
TEST_F(Renewal, OldCertificateReturnsWhenTheKeyCannotFollow) {
    Install(DueIn10Days(Protect::kPbes2Seed, 1024));
    const std::string keyPath = store_.HostPath(FilePath(Root::kPerUser, "cert1", "signPri.key"));
    CmpResponder::Options options;
    options.ca = &Ca();
    // The swap happens during the exchange, because the toolkit needs the old key file to get that
    // far. The file has to be removed first, since a directory cannot be created over it. The
    // lambda holds keyPath by reference, so keyPath must outlive the responder.
    options.whileIssuing = [&] {
        std::filesystem::remove(keyPath);
        std::filesystem::create_directory(keyPath);
    };
    CmpResponder responder(options);
    PointAt(responder.port());
    EXPECT_EQ(Renew(plan.password), 0);
    ExpectFailure(SKC_E_RENEW_STORE_FAILED);
    // The confirmation has already gone out when storing fails, so the CA counts the new
    // certificate as accepted although the store goes back to the old one.
    EXPECT_EQ(responder.confirmations(), 1);
    // Only the certificate can be compared with its snapshot, as the key's path is now a
    // directory.
    EXPECT_EQ(ReadFile(Root::kPerUser, "cert1", "signCert.der"), oldCert);
    EXPECT_TRUE(std::filesystem::is_directory(keyPath));
}

TEST_F(Renewal, SuppliedNewKeyMustMatchTheOldKind) {
    Install(DueIn10Days(Protect::kPbes2Seed, 1024));
    CmpResponder::Options options;
    options.ca = &Ca();
    CmpResponder responder(options);
    PointAt(responder.port());
    const std::string keyFile = store_.root() + "/new.key";
    // The old key has 1024 bits, so a 2048-bit RSA key has the right algorithm but the wrong size
    // and must be turned down.
    std::ofstream(keyFile) << PemPrivateKey(CachedRsaKey(2048, 3));
    setenv("SKCOMDIF_CMP_NEWKEY", keyFile.c_str(), 1);
    EXPECT_EQ(Renew(plan.password), 0);
    ExpectFailure(SKC_E_CMP_KEY_TYPE);
    ExpectOldPairInPlace();

    // Opening the stream again truncates the file, so the same path, already in the environment,
    // now yields a 1024-bit key. The earlier refusal must not prevent this second attempt from
    // succeeding.
    std::ofstream(keyFile) << PemPrivateKey(CachedRsaKey(1024, 3));
    ASSERT_EQ(Renew(plan.password), 1);
    Bytes info;
    ASSERT_TRUE(
        DecryptKeyFile(ReadFile(Root::kPerUser, "cert1", "signPri.key"), plan.password, &info));
    EXPECT_EQ(EVP_PKEY_eq(KeyOf(info).get(), CachedRsaKey(1024, 3)), 1);
    // TearDown does not clear this variable. If an assertion above ends the test early, the next
    // SetUp clears it.
    unsetenv("SKCOMDIF_CMP_NEWKEY");
}

}  // namespace
