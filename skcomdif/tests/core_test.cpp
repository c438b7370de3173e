// SPDX-License-Identifier: Apache-2.0
// core_test.cpp - the stand-in's pieces on their own: the message table,
// code page 949 handling, the older key scheme's derivation against an
// independent reference, and opening and sealing key files of every
// protection, including files written by the openssl command.
#include <gtest/gtest.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <ostream>
#include <string>
#include <vector>

#include "cp949.h"
#include "errors.h"
#include "key_file.h"
#include "material.h"
#include "seed_sha1_pbe.h"

using namespace skctest;
using skc::Code;

namespace {

// ---- The message table ----------------------------------------------------

// Every "// <UTF-8 text>" comment of the table in errors.cpp, in order.
std::vector<std::string> CommentedTexts() {
    // If the source can't be opened, the first read fails and the list comes back empty, which the
    // size check in the test then reports against a filled table.
    std::ifstream in(SKCOMDIF_ERRORS_SOURCE);
    std::vector<std::string> texts;
    std::string line, previous;
    bool inTable = false;
    while (std::getline(in, line)) {
        if (line.find("kTable[] = {") != std::string::npos) inTable = true;
        // Only a closing line with no indentation ends the scan, so an indented brace inside the
        // table does not cut the list short.
        if (inTable && line == "};") break;
        if (inTable && line.find("{Code::") != std::string::npos) {
            // The four leading spaces are part of the marker, so a comment with another
            // indentation counts as missing.
            const std::string marker = "    // ";
            EXPECT_EQ(previous.compare(0, marker.size(), marker), 0)
                << "no comment above: " << line;
            texts.push_back(previous.substr(marker.size()));
        }
        // Updated after the entry check, so at an entry this still holds the line directly above
        // it. A comment separated from its entry by a blank line would not be found.
        previous = line;
    }
    return texts;
}

// Pairs table and source comments by position: entry i is converted from code page 949 to UTF-8
// and must equal the i-th comment. Adding an entry to the table therefore means adding its text as
// a comment right above it, in the same order.
TEST(MessageTable, EachCp949MessageReadsAsItsComment) {
    std::size_t count = 0;
    const skc::CodeText *table = skc::CodeTable(&count);
    std::vector<std::string> comments = CommentedTexts();
    // Fatal, because the loop indexes the comments by the table's count and would run past their
    // end if there were fewer.
    ASSERT_EQ(comments.size(), count);
    for (std::size_t i = 0; i < count; ++i) {
        std::string utf8;
        ASSERT_TRUE(Cp949ToUtf8(table[i].cp949, &utf8))
            << "code " << static_cast<int>(table[i].code);
        EXPECT_EQ(utf8, comments[i]) << "code " << static_cast<int>(table[i].code);
    }
}

TEST(MessageTable, CodesAreDistinctAndStayOutOfTheLibrarysRanges) {
    std::size_t count = 0;
    const skc::CodeText *table = skc::CodeTable(&count);
    std::set<int> seen;
    std::set<std::string> texts;
    for (std::size_t i = 0; i < count; ++i) {
        int code = static_cast<int>(table[i].code);
        // The second member of insert's result is false when the value was already in the set,
        // which is how a duplicate shows up here and in the text check below.
        EXPECT_TRUE(seen.insert(code).second) << "twice: " << code;
        EXPECT_TRUE(texts.insert(table[i].cp949).second) << "same text twice: " << code;
        EXPECT_NE(code, 0);
        EXPECT_FALSE(code >= 1001 && code <= 1003) << code;
        EXPECT_FALSE(code >= 1101 && code <= 1114) << code;
        // Comparing two conditions checks both directions: kCaRefused must have the number 2501,
        // and no other entry may use it.
        EXPECT_EQ(code == 2501, table[i].code == Code::kCaRefused) << code;
        EXPECT_STRNE(table[i].cp949, "");
    }
    // The loop alone would also pass if the table had no entry for 2501 at all; this makes its
    // presence a requirement.
    EXPECT_EQ(seen.count(2501), 1u);
}

// A failure is recorded first so that there is a message to clear. Recording kNone must then reset
// both the code and the text, or a caller would read an old error after a success.
TEST(MessageTable, RecordingSuccessClearsTheMessage) {
    skc::Record(Code::kWrongPassword);
    EXPECT_EQ(skc::LastCode(), Code::kWrongPassword);
    EXPECT_STREQ(skc::LastMessage(), skc::MessageOf(Code::kWrongPassword));
    skc::Record(Code::kNone);
    EXPECT_EQ(skc::LastCode(), Code::kNone);
    EXPECT_STREQ(skc::LastMessage(), "");
}

// ---- Code page 949 ----------------------------------------------------------

struct FieldCase {
    const char *name;
    std::string text;
    // Whole size of the field in bytes, terminator included: "abcd" in a field of 4 leaves "abc".
    std::size_t size;
    std::string expected;
};

// Cases print as their names, so that test names stay the same from run to run.
void PrintTo(const FieldCase &c, std::ostream *os) { *os << c.name; }

class Cp949Field : public ::testing::TestWithParam<FieldCase> {};

// The returned count leaves out the terminator, which must sit right behind the copied bytes. For
// MixedNotSplit, a field of 3 has room for 2 bytes of text: 'a' takes one, the two-byte character
// no longer fits in the other, so the result is "a" with a count of 1.
TEST_P(Cp949Field, CutsBeforeTheFirstCharacterThatDoesNotFit) {
    const FieldCase &c = GetParam();
    // Four bytes more than the field is said to have, all filled with 'X', so that a write past
    // its end changes a known value instead of foreign memory.
    std::vector<char> field(c.size + 4, 'X');
    std::size_t used = skc::CopyCp949Field(c.text, field.data(), c.size);
    EXPECT_EQ(std::string(field.data(), used), c.expected);
    EXPECT_EQ(field[used], '\0');
    EXPECT_EQ(field[c.size], 'X') << "wrote past the field";
}

// "\xB0\xA1" is 가 in code page 949.
INSTANTIATE_TEST_SUITE_P(
    Cases, Cp949Field,
    ::testing::Values(FieldCase{"AsciiFits", "abc", 4, "abc"},
                      FieldCase{"AsciiCut", "abcd", 4, "abc"},
                      FieldCase{"TwoByteWhole", "\xB0\xA1\xB0\xA1", 5, "\xB0\xA1\xB0\xA1"},
                      FieldCase{"TwoByteNotSplit", "\xB0\xA1\xB0\xA1", 4, "\xB0\xA1"},
                      FieldCase{"MixedNotSplit", "a\xB0\xA1", 3, "a"},
                      FieldCase{"LoneLeadDropped", "a\xB0", 8, "a"},
                      FieldCase{"OneByteField", "abc", 1, ""}),
    [](const ::testing::TestParamInfo<FieldCase> &info) { return std::string(info.param.name); });

TEST(Cp949Conversion, KoreanConvertsAndMissingCharactersBecomeQuestionMarks) {
    EXPECT_EQ(skc::Utf8ToCp949("\xEA\xB0\x80"), "\xB0\xA1");  // 가
    // The literal is split because a hex escape takes in every hex digit that follows, and 'b' is
    // one. The four bytes of the emoji must give a single question mark, not four.
    EXPECT_EQ(skc::Utf8ToCp949("a\xF0\x9F\x98\x80"
                               "b"),
              "a?b");  // an emoji
    // 0xFF can't occur in UTF-8. The bad byte becomes one question mark and the text after it is
    // still converted.
    EXPECT_EQ(skc::Utf8ToCp949("a\xFF"
                               "b"),
              "a?b");                                               // not UTF-8
    EXPECT_EQ(skc::Utf8ToCp949("CN=\xED\x99\x8D"), "CN=\xC8\xAB");  // 홍
}

// ---- The older scheme's derivation -----------------------------------------

struct DeriveCase {
    const char *name;
    // Raw bytes as they go into the derivation; the Cp949Password case has only bytes above 0x7F,
    // which would expose a sign extension or a text conversion on the way.
    std::string password;
    Bytes salt;
    long iterations;
};

// Cases print as their names, so that test names stay the same from run to run.
void PrintTo(const DeriveCase &c, std::ostream *os) { *os << c.name; }

class SeedSha1Derivation : public ::testing::TestWithParam<DeriveCase> {};

// Runs the same password, salt and count through the library and through the reference, then
// compares the 16 bytes of key and the 16 bytes of IV separately, so a failure shows which half is
// off.
TEST_P(SeedSha1Derivation, MatchesTheIndependentReference) {
    const DeriveCase &c = GetParam();
    skc::SeedKeyIv got;
    // Fatal, so that the output is not compared when the derivation reported failure.
    ASSERT_TRUE(skc::DeriveSeedKeyIv(TestLibCtx(), c.password, c.salt.data(), c.salt.size(),
                                     c.iterations, &got));
    Bytes key, iv;
    ReferenceSeedKeyIv(c.password, c.salt, c.iterations, &key, &iv);
    EXPECT_EQ(Bytes(got.key, got.key + 16), key);
    EXPECT_EQ(Bytes(got.iv, got.iv + 16), iv);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SeedSha1Derivation,
    ::testing::Values(DeriveCase{"OneIteration", "pw", {1, 2, 3, 4, 5, 6, 7, 8}, 1},
                      DeriveCase{"Usual", "pass1234", {9, 8, 7, 6, 5, 4, 3, 2}, 2048},
                      DeriveCase{"EmptyPassword", "", {0, 0, 0, 0, 0, 0, 0, 1}, 5},
                      DeriveCase{
                          "Cp949Password", "\xC8\xAB\xB1\xE6", {7, 7, 7, 7, 7, 7, 7, 7}, 1024}),
    [](const ::testing::TestParamInfo<DeriveCase> &info) { return std::string(info.param.name); });

// Zero is the boundary: the OneIteration case above shows that a count of 1 is accepted.
TEST(SeedSha1Derivation, RefusesIterationCountBelowOne) {
    skc::SeedKeyIv out;
    const unsigned char salt[8] = {0};
    EXPECT_FALSE(skc::DeriveSeedKeyIv(TestLibCtx(), "pw", salt, sizeof salt, 0, &out));
}

// ---- Key files ----------------------------------------------------------------

enum class Made { kSeedSha1, kPbes2SeedSha256, kPbes2AesSha1, kPbes2Aes128Sha256 };

struct KeyCase {
    const char *name;
    Made made;
    int bits;
    // Object identifier expected as the outer algorithm of the file after sealing.
    const char *outerOid;
    int prf;
    int cipher;
};

// Cases print as their names, so that test names stay the same from run to run.
void PrintTo(const KeyCase &c, std::ostream *os) { *os << c.name; }

// Builds the input with the test helpers rather than skc::SealKeyFile, so opening is not merely
// tested against the library's own output. The iteration counts differ between schemes (2048,
// 1000, 4096), so sealing with one fixed count instead of the file's own would fail for some of
// them.
Bytes MakeKeyFile(Made made, const Bytes &info, const std::string &password) {
    switch (made) {
    case Made::kSeedSha1:
        return EncryptSeedSha1(info, password, {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8},
                               2048);
    case Made::kPbes2SeedSha256:
        return EncryptPbes2(info, password, "SEED-CBC", NID_hmacWithSHA256, 2048);
    case Made::kPbes2AesSha1:
        return EncryptPbes2(info, password, "AES-256-CBC", NID_hmacWithSHA1, 1000);
    case Made::kPbes2Aes128Sha256:
        return EncryptPbes2(info, password, "AES-128-CBC", NID_hmacWithSHA256, 4096);
    }
    // Reached only by a value outside the enumerators. With no default label in the switch, a
    // compiler can warn when a new enumerator is left out.
    return Bytes();
}

// Gives each test a freshly made file under "old-pass", the plain bytes it encloses, and its shape
// as read by ShapeOf. The tests take expected counts, salt and IV from that shape, not from what
// the library reports. A fatal failure in SetUp keeps the test body from running.
class KeyFiles : public ::testing::TestWithParam<KeyCase> {
  protected:
    void SetUp() override {
        const KeyCase &c = GetParam();
        // The six bytes are the random number stored with the key; the sealing test reads them
        // back with RandomNumOf.
        info = PrivateKeyInfo(CachedRsaKey(c.bits), {0xDE, 0xAD, 0xBE, 0xEF, 0x01, 0x02});
        file = MakeKeyFile(c.made, info, "old-pass");
        ASSERT_TRUE(ShapeOf(file, &shape));
    }
    Bytes info;
    Bytes file;
    KeyFileShape shape;
};

TEST_P(KeyFiles, OpenYieldsTheEncryptedBytesAndTheProtection) {
    const KeyCase &c = GetParam();
    skc::Protection protection;
    skc::SecretBytes plain;
    ASSERT_EQ(
        skc::OpenKeyFile(TestLibCtx(), file.data(), file.size(), "old-pass", &protection, &plain),
        Code::kNone);
    EXPECT_EQ(Bytes(plain.begin(), plain.end()), info);
    EXPECT_EQ(protection.iterations, shape.iterations);
    EXPECT_EQ(protection.saltLength, shape.salt.size());
    // Holds in both directions: the older scheme must be reported for kSeedSha1 files and for no
    // other.
    EXPECT_EQ(protection.scheme == skc::Scheme::kSeedCbcWithSha1, c.made == Made::kSeedSha1);
    if (c.made != Made::kSeedSha1) {
        EXPECT_EQ(protection.prfNid, c.prf);
        EXPECT_EQ(protection.cipherNid, c.cipher);
    }
}

TEST_P(KeyFiles, WrongPasswordIsToldApart) {
    skc::Protection protection;
    skc::SecretBytes plain;
    // A last letter in the other case, an empty password, and a trailing space, which would open
    // the file if passwords were trimmed.
    for (const char *wrong : {"old-pasS", "", "old-pass "}) {
        EXPECT_EQ(
            skc::OpenKeyFile(TestLibCtx(), file.data(), file.size(), wrong, &protection, &plain),
            Code::kWrongPassword)
            << "password '" << wrong << "'";
    }
}

// Opens the file, seals the same plain bytes under a new password with the protection just read,
// and examines the result with the reference helpers instead of OpenKeyFile. A mistake made alike
// in sealing and opening would otherwise cancel out.
TEST_P(KeyFiles, SealKeepsSchemeCipherAndCountWithFreshSaltAndIv) {
    const KeyCase &c = GetParam();
    skc::Protection protection;
    skc::SecretBytes plain;
    ASSERT_EQ(
        skc::OpenKeyFile(TestLibCtx(), file.data(), file.size(), "old-pass", &protection, &plain),
        Code::kNone);
    Bytes sealed;
    ASSERT_EQ(skc::SealKeyFile(TestLibCtx(), plain, protection, "new-pass", &sealed), Code::kNone);

    Bytes reopened;
    ASSERT_TRUE(DecryptKeyFile(sealed, "new-pass", &reopened)) << "the reference cannot open it";
    EXPECT_EQ(reopened, info);
    EXPECT_EQ(RandomNumOf(reopened), (Bytes{0xDE, 0xAD, 0xBE, 0xEF, 0x01, 0x02}));
    // Must come after the checks on the reopened bytes, since it passes the same buffer as output.
    EXPECT_FALSE(DecryptKeyFile(sealed, "old-pass", &reopened));

    KeyFileShape after;
    ASSERT_TRUE(ShapeOf(sealed, &after));
    EXPECT_EQ(after.algorithmOid, c.outerOid);
    EXPECT_EQ(after.iterations, shape.iterations);
    EXPECT_EQ(after.salt.size(), shape.salt.size());
    // Same length as before but another value: reusing the old salt would pass the size check and
    // fail here.
    EXPECT_NE(after.salt, shape.salt);
    EXPECT_EQ(after.prfOid, shape.prfOid);
    EXPECT_EQ(after.cipherOid, shape.cipherOid);
    EXPECT_EQ(after.iv.size(), shape.iv.size());
    // The older scheme derives its IV along with the key, so its files have none to compare. The
    // size check above still demands that the sealed file matches in this.
    if (!shape.iv.empty()) {
        EXPECT_NE(after.iv, shape.iv);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Schemes, KeyFiles,
    ::testing::Values(KeyCase{"SeedSha1_1024", Made::kSeedSha1, 1024, "1.2.410.200004.1.15", 0, 0},
                      KeyCase{"SeedSha1_2048", Made::kSeedSha1, 2048, "1.2.410.200004.1.15", 0, 0},
                      KeyCase{"Pbes2SeedSha256_1024", Made::kPbes2SeedSha256, 1024,
                              "1.2.840.113549.1.5.13", NID_hmacWithSHA256, NID_seed_cbc},
                      KeyCase{"Pbes2SeedSha256_2048", Made::kPbes2SeedSha256, 2048,
                              "1.2.840.113549.1.5.13", NID_hmacWithSHA256, NID_seed_cbc},
                      KeyCase{"Pbes2Aes256Sha1_1024", Made::kPbes2AesSha1, 1024,
                              "1.2.840.113549.1.5.13", NID_hmacWithSHA1, NID_aes_256_cbc},
                      KeyCase{"Pbes2Aes128Sha256_2048", Made::kPbes2Aes128Sha256, 2048,
                              "1.2.840.113549.1.5.13", NID_hmacWithSHA256, NID_aes_128_cbc}),
    [](const ::testing::TestParamInfo<KeyCase> &info) { return std::string(info.param.name); });

// Key files written by the openssl command, not by any code of ours.
struct CliCase {
    const char *name;
    // Placed unquoted into the shell command, so it can hold several options.
    const char *arguments;
    int prf;
    int cipher;
};

// Cases print as their names, so that test names stay the same from run to run.
void PrintTo(const CliCase &c, std::ostream *os) { *os << c.name; }

class CommandLineKeyFiles : public ::testing::TestWithParam<CliCase> {};

TEST_P(CommandLineKeyFiles, OpenWithTheRightPasswordOnly) {
    const CliCase &c = GetParam();
    // A writable array, not a pointer to a literal, because mkdtemp replaces the X characters in
    // place.
    char dir[] = "/tmp/skc-cli-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string in = std::string(dir) + "/plain.pem";
    const std::string out = std::string(dir) + "/signPri.key";
    {
        // The inner block closes the stream, and so flushes the PEM text to disk, before the
        // command reads it.
        std::ofstream pem(in);
        pem << PemPrivateKey(CachedRsaKey(1024));
    }
    std::string command = std::string("openssl pkcs8 -topk8 ") + c.arguments + " -in " + in +
                          " -outform DER -out " + out + " -passout pass:cli-pass 2>/dev/null";
    // Needs the openssl command on the path. Its error output is discarded, so the failure message
    // shows the command line to run by hand.
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    std::ifstream file(out, std::ios::binary);
    std::stringstream bytes;
    bytes << file.rdbuf();
    Bytes der = ToBytes(bytes.str());
    // The encrypted file is already in memory, so the directory with the unencrypted key can go
    // before the checks, which may end the test early.
    std::system((std::string("rm -rf ") + dir).c_str());

    skc::Protection protection;
    skc::SecretBytes plain;
    ASSERT_EQ(
        skc::OpenKeyFile(TestLibCtx(), der.data(), der.size(), "cli-pass", &protection, &plain),
        Code::kNone);
    EXPECT_EQ(protection.prfNid, c.prf);
    EXPECT_EQ(protection.cipherNid, c.cipher);
    Key opened = KeyOf(Bytes(plain.begin(), plain.end()));
    ASSERT_TRUE(opened);
    // Compares the keys, not the bytes, because the command wrote this encoding itself.
    // EVP_PKEY_eq returns 1 for a match and 0 or a negative value otherwise, hence the comparison
    // with 1.
    EXPECT_EQ(EVP_PKEY_eq(opened.get(), CachedRsaKey(1024)), 1);
    EXPECT_EQ(
        skc::OpenKeyFile(TestLibCtx(), der.data(), der.size(), "cli-pasS", &protection, &plain),
        Code::kWrongPassword);
}

// SEED lives in OpenSSL's legacy provider, and naming a provider explicitly stops the default one
// from loading by itself, so both are named. The first case gives no PRF and relies on the
// command's default, HMAC with SHA-256.
INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLineKeyFiles,
    ::testing::Values(CliCase{"SeedCbc", "-v2 seed-cbc -provider legacy -provider default",
                              NID_hmacWithSHA256, NID_seed_cbc},
                      CliCase{"Aes256HmacSha1", "-v2 aes-256-cbc -v2prf hmacWithSHA1",
                              NID_hmacWithSHA1, NID_aes_256_cbc}),
    [](const ::testing::TestParamInfo<CliCase> &info) { return std::string(info.param.name); });

TEST(KeyFileProtection, OtherSchemesAndNonKeysAreRefused) {
    Bytes info = PrivateKeyInfo(CachedRsaKey(1024));
    // PKCS#12's 3DES PBE (PBES1 family) through OpenSSL.
    const unsigned char *p = info.data();
    PKCS8_PRIV_KEY_INFO *p8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(info.size()));
    // With no cipher given, the NID selects the scheme. The 2 is the password's length, and a null
    // salt with length 8 asks OpenSSL for a random one.
    X509_SIG *sig = PKCS8_encrypt_ex(NID_pbe_WithSHA1And3_Key_TripleDES_CBC, nullptr, "pw", 2,
                                     nullptr, 8, 2048, p8, TestLibCtx(), nullptr);
    PKCS8_PRIV_KEY_INFO_free(p8);
    ASSERT_NE(sig, nullptr);
    unsigned char *der = nullptr;
    // Called with a null pointer, i2d allocates the buffer itself; it has to be released with
    // OPENSSL_free once the bytes are copied.
    int n = i2d_X509_SIG(sig, &der);
    Bytes pbes1(der, der + n);
    OPENSSL_free(der);
    X509_SIG_free(sig);

    // Each of these two files departs in one point from what is accepted elsewhere: AES-256-CBC
    // opens with SHA-1 as PRF, so here SHA-512 is the cause of refusal, and in the next one the
    // CFB mode is.
    Bytes hmacSha512 = EncryptPbes2(info, "pw", "AES-256-CBC", NID_hmacWithSHA512, 1000);
    Bytes aesCtr = EncryptPbes2(info, "pw", "AES-256-CFB", NID_hmacWithSHA256, 1000);
    Bytes truncated = EncryptPbes2(info, "pw", "SEED-CBC", NID_hmacWithSHA256, 1000);
    // One byte short, the outer DER length promises more than the file holds. The scheme is a
    // supported one, so the expected answer is an invalid key and not an unsupported scheme.
    truncated.resize(truncated.size() - 1);

    // The expected codes draw a line: a well-formed encrypted key with another algorithm is
    // unsupported, while bytes that are no complete encrypted key are invalid. An unencrypted
    // PrivateKeyInfo is in the second group, as is an empty file, whose data pointer may be null.
    struct {
        const char *name;
        Bytes file;
        Code expected;
    } cases[] = {
        {"pbes1", pbes1, Code::kUnsupportedScheme},
        {"hmacSha512", hmacSha512, Code::kUnsupportedScheme},
        {"aesCfb", aesCtr, Code::kUnsupportedScheme},
        {"truncated", truncated, Code::kKeyInvalid},
        {"plainPrivateKeyInfo", info, Code::kKeyInvalid},
        {"empty", Bytes(), Code::kKeyInvalid},
    };
    for (const auto &c : cases) {
        skc::Protection protection;
        skc::SecretBytes plain;
        EXPECT_EQ(
            skc::OpenKeyFile(TestLibCtx(), c.file.data(), c.file.size(), "pw", &protection, &plain),
            c.expected)
            << c.name;
    }
}

// Wraps a second key using the old key's plain bytes as the source of attributes. The result must
// carry the old random number, 01 02 03 04, and hold the new key, not the old one.
TEST(KeyFileProtection, NewKeyCarriesEveryOldAttribute) {
    Bytes oldInfo = PrivateKeyInfo(CachedRsaKey(1024, 0), {0x01, 0x02, 0x03, 0x04});
    skc::SecretBytes oldSecret(oldInfo.begin(), oldInfo.end());
    skc::SecretBytes newInfo;
    ASSERT_EQ(skc::WrapNewKey(CachedRsaKey(1024, 1), oldSecret, &newInfo), Code::kNone);
    Bytes wrapped(newInfo.begin(), newInfo.end());
    EXPECT_EQ(RandomNumOf(wrapped), (Bytes{0x01, 0x02, 0x03, 0x04}));
    Key key = KeyOf(wrapped);
    ASSERT_TRUE(key);
    EXPECT_EQ(EVP_PKEY_eq(key.get(), CachedRsaKey(1024, 1)), 1);
}

}  // namespace
