// SPDX-License-Identifier: Apache-2.0
// REQ_STORE payloads: what is split how, and which records are refused.
#include <gtest/gtest.h>

#include "protocol/pem.h"
#include "make_certificate.h"
#include "protocol/private_key.h"
#include "protocol/store_request.h"
#include "test_support.h"

namespace tav::protocol {
namespace {

TEST(FolderName, OnlyNamesAClientCanUseForAFolder) {
  const struct {
    const char* name;
    std::string folder;
    bool usable;
  } cases[] = {
      {"npki_subject", "CN=Hong,OU=Test,O=SignKorea,C=KR", true},
      {"cp949_hangul", "\xC8\xAB\xB1\xE6\xB5\xBF", true},
      // Korean subjects as the client names them, code page 949; the second
      // bytes of these two characters are 'c' and 0xEE.
      {"cp949_subject", "cn=\xC8\xAB\xB1\xE6\xB5\xBF()0001234567,ou=...,o=...,c=kr", true},
      {"ttom_8C63", "\x8C\x63", true},
      {"bwelk_94EE",
       "\x94\xEE"
       "cn=x",
       true},
      // 0x80 and 0xFF begin no character, and 0x80 0x81 is no pair.
      {"every_high_byte",
       [] {
         std::string all;
         for (int b = 0x80; b <= 0xFF; ++b) all.push_back(static_cast<char>(b));
         return all;
       }(),
       false},
      {"dot_inside", "a.b", true},
      {"longest", std::string(179, 'F'), true},
      {"longer_than_the_client_field", std::string(kMaxFolderBytes + 1, 'F'), false},
      {"empty", "", false},
      {"dot", ".", false},
      {"dotdot", "..", false},
      {"three_dots", "...", false},
      {"blank", " ", false},
      {"dots_and_blanks", ". .", false},
      {"slash", "a/b", false},
      {"absolute", "/abs", false},
      {"backslash", "a\\b", false},
      {"drive", "C:", false},
      {"colon", "a:b", false},
      {"parent_path", "../x", false},
      {"newline", "a\nb", false},
      {"nul_byte", std::string("a\0b", 3), false},
      {"tab", "a\tb", false},
      {"unit_separator", "a\x1F", false},
      {"del", "a\x7F", false},
      {"con", "CON", false},
      {"con_lower", "con", false},
      {"nul_with_extension", "nul.txt", false},
      {"aux_two_extensions", "Aux.tar.gz", false},
      {"prn_trailing_blank", "PRN ", false},
      {"com1", "COM1", false},
      {"com9_extension", "com9.key", false},
      {"lpt5", "LPT5", false},
      {"com0_is_no_device", "COM0", true},
      {"lpt10_is_no_device", "LPT10", true},
      {"console_is_no_device", "CONSOLE", true},
      {"con_inside", "xCON", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_plain_folder_name(c.folder), c.usable) << c.name;
    if (!c.usable) {
      EXPECT_NE(folder_name_problem(c.folder), nullptr) << c.name;
    }
  }
}

TEST(StorePayload, SplitsOnEveryDollarIntoExactlyFourFields) {
  const std::string key = test::valid_key_pem("k");
  const std::string cert = test::valid_cert_pem("c");
  const std::string bad_b64_key = "-----BEGIN ENCRYPTED PRIVATE KEY-----\nAQ*D\n-----END ENCRYPTED PRIVATE KEY-----\n";
  const std::string not_x509 = encode_pem("CERTIFICATE", "this is not DER");
  const struct {
    const char* name;
    std::string payload;
    StoreRefusal refusal;
  } cases[] = {
      {"valid", "user$Folder$" + key + "$" + cert, StoreRefusal::None},
      {"cp949_user", "\xB0\xA1\xB3\xAA$Folder$" + key + "$" + cert, StoreRefusal::None},
      {"three_fields", "user$Folder$" + key, StoreRefusal::FieldCount},
      {"dollar_in_user", "us$er$Folder$" + key + "$" + cert, StoreRefusal::FieldCount},
      {"dollar_in_folder", "user$Fol$der$" + key + "$" + cert, StoreRefusal::FieldCount},
      {"trailing_dollar", "user$Folder$" + key + "$" + cert + "$", StoreRefusal::FieldCount},
      {"no_dollar", "user", StoreRefusal::FieldCount},
      {"empty", "", StoreRefusal::FieldCount},
      {"empty_user", "$Folder$" + key + "$" + cert, StoreRefusal::EmptyUser},
      {"empty_folder", "user$$" + key + "$" + cert, StoreRefusal::BadFolder},
      {"dotdot_folder", "user$..$" + key + "$" + cert, StoreRefusal::BadFolder},
      {"slash_folder", "user$a/b$" + key + "$" + cert, StoreRefusal::BadFolder},
      {"backslash_folder", "user$..\\x$" + key + "$" + cert, StoreRefusal::BadFolder},
      {"bad_base64_key", "user$Folder$" + bad_b64_key + "$" + cert, StoreRefusal::NotEncryptedKey},
      {"key_not_pem", "user$Folder$MIIBAAAA$" + cert, StoreRefusal::NotEncryptedKey},
      {"cert_not_pem", "user$Folder$" + key + "$junk", StoreRefusal::BadCertPem},
      {"cert_not_x509", "user$Folder$" + key + "$" + not_x509, StoreRefusal::NotX509},
      {"key_and_cert_swapped", "user$Folder$" + cert + "$" + key, StoreRefusal::NotEncryptedKey},
      {"longest_user", std::string(kMaxUserIdBytes, 'u') + "$Folder$" + key + "$" + cert, StoreRefusal::None},
      {"user_too_long", std::string(kMaxUserIdBytes + 1, 'u') + "$Folder$" + key + "$" + cert,
       StoreRefusal::UserTooLong},
      {"reserved_folder", "user$LPT1.pem$" + key + "$" + cert, StoreRefusal::BadFolder},
  };
  for (const auto& c : cases) {
    const ParsedStore parsed = parse_store_payload(c.payload);
    EXPECT_EQ(parsed.refusal, c.refusal) << c.name << ": " << describe(parsed.refusal);
    if (c.refusal == StoreRefusal::None) {
      EXPECT_EQ(parsed.record.folder, "Folder") << c.name;
      EXPECT_EQ(parsed.record.user_id, c.payload.substr(0, c.payload.find('$'))) << c.name;
      EXPECT_EQ(parsed.record.key_pem, key) << c.name;
      EXPECT_EQ(parsed.record.cert_pem, cert) << c.name;
    } else {
      EXPECT_TRUE(parsed.record.user_id.empty() && parsed.record.key_pem.empty()) << c.name << " keeps no record";
    }
  }
}

TEST(StorePayload, KeepsThePemTextsExactlyAsSent) {
  // The client turns the PEM back into its files itself, so the server must
  // hand back the vendor's text unchanged, line ends included.
  std::string cert = test::valid_cert_pem("crlf");
  std::string crlf;
  for (char ch : cert) {
    if (ch == '\n') crlf += "\r\n";
    else crlf.push_back(ch);
  }
  std::string key;
  for (char ch : test::valid_key_pem("crlf")) {
    if (ch == '\n') key += "\r\n";
    else key.push_back(ch);
  }
  const ParsedStore parsed = parse_store_payload("u$F$" + key + "$" + crlf);
  ASSERT_EQ(parsed.refusal, StoreRefusal::None);
  EXPECT_EQ(parsed.record.key_pem, key);
  EXPECT_EQ(parsed.record.cert_pem, crlf);
}

// PEM with the body in lines of width characters and the given line end.
std::string pem_with(const std::string& label, const std::string& der, std::size_t width, const std::string& eol) {
  const std::string b64 = encode_base64(der);
  std::string out = "-----BEGIN " + label + "-----" + eol;
  for (std::size_t i = 0; i < b64.size(); i += width) out += b64.substr(i, width) + eol;
  return out + "-----END " + label + "-----" + eol;
}

std::string der(unsigned char tag, const std::string& content) { return tools::der_element(tag, content); }

TEST(EncryptedKey, AnyAlgorithmInAnyPemFormPassesAndNothingElseDoes) {
  const auto made = tools::make_certificate("key owner");         // OpenSSL's PBES2 with AES-256-CBC
  const std::string plain = tools::make_ca("plain key").key_der;  // an unencrypted PrivateKeyInfo
  // The older NPKI scheme: SEED with a key from PBKDF1, OID 1.2.410.200004.1.15,
  // parameters a salt and an iteration count. OpenSSL does not know it.
  const std::string npki_seed_oid("\x2A\x83\x1A\x8C\x9A\x44\x01\x0F", 8);
  const std::string npki =
      der(0x30, der(0x30, der(0x06, npki_seed_oid) + der(0x30, der(0x04, "12345678") + der(0x02, "\x08\x00"))) +
                    der(0x04, std::string(160, '\x3C')));
  const std::string no_parameters = der(0x30, der(0x30, der(0x06, npki_seed_oid)) + der(0x04, "c"));
  const std::string alg = der(0x30, der(0x06, npki_seed_oid) + der(0x05, ""));
  const struct {
    const char* name;
    std::string key_pem;
    bool passes;
  } cases[] = {
      {"openssl_pbes2", encode_pem("ENCRYPTED PRIVATE KEY", made.key_der), true},
      {"npki_seed", encode_pem("ENCRYPTED PRIVATE KEY", npki), true},
      {"support_code_key", test::valid_key_pem("t"), true},
      {"no_parameters", encode_pem("ENCRYPTED PRIVATE KEY", no_parameters), true},
      // The toolkit reads a key under its own label only.
      {"label_certificate", encode_pem("CERTIFICATE", made.key_der), false},
      {"label_anything", encode_pem("SIGNKOREA KEY", npki), false},
      {"lines_of_76_crlf", pem_with("ENCRYPTED PRIVATE KEY", npki, 76, "\r\n"), true},
      {"one_long_line", pem_with("ENCRYPTED PRIVATE KEY", npki, 100000, "\n"), true},
      {"plain_private_key_info", encode_pem("PRIVATE KEY", plain), false},
      {"plain_key_labelled_encrypted", encode_pem("ENCRYPTED PRIVATE KEY", plain), false},
      {"certificate", encode_pem("ENCRYPTED PRIVATE KEY", made.cert_der), false},
      {"random_bytes", encode_pem("ENCRYPTED PRIVATE KEY", "key-bytes:junk"), false},
      {"trailing_byte", encode_pem("ENCRYPTED PRIVATE KEY", made.key_der + '\0'), false},
      {"cut_short", encode_pem("ENCRYPTED PRIVATE KEY", made.key_der.substr(0, made.key_der.size() - 1)), false},
      {"empty_encrypted_data", encode_pem("ENCRYPTED PRIVATE KEY", der(0x30, alg + der(0x04, ""))), false},
      {"data_not_octet_string", encode_pem("ENCRYPTED PRIVATE KEY", der(0x30, alg + der(0x03, "\0abc"))), false},
      {"something_after_data", encode_pem("ENCRYPTED PRIVATE KEY", der(0x30, alg + der(0x04, "c") + der(0x05, ""))),
       false},
      {"two_parameters",
       encode_pem("ENCRYPTED PRIVATE KEY",
                  der(0x30, der(0x30, der(0x06, npki_seed_oid) + der(0x05, "") + der(0x05, "")) + der(0x04, "c"))),
       false},
      {"algorithm_not_an_oid",
       encode_pem("ENCRYPTED PRIVATE KEY", der(0x30, der(0x30, der(0x02, "\x01")) + der(0x04, "c"))), false},
      {"oid_cut_mid_subidentifier",
       encode_pem("ENCRYPTED PRIVATE KEY", der(0x30, der(0x30, der(0x06, "\x2A\x83")) + der(0x04, "c"))), false},
      // BER, not DER: an indefinite length, a long form for a short length.
      {"indefinite_length",
       encode_pem("ENCRYPTED PRIVATE KEY", "\x30\x80" + alg + der(0x04, "c") + std::string(2, '\0')), false},
      {"long_form_short_length",
       encode_pem("ENCRYPTED PRIVATE KEY",
                  "\x30\x81" + std::string(1, static_cast<char>(alg.size() + 3)) + alg + der(0x04, "c")),
       false},
      {"not_pem", "MIIBAAAA", false},
  };
  const std::string cert = test::valid_cert_pem("key-table");
  for (const auto& c : cases) {
    const ParsedStore parsed = parse_store_payload("user$Folder$" + c.key_pem + "$" + cert);
    EXPECT_EQ(parsed.refusal, c.passes ? StoreRefusal::None : StoreRefusal::NotEncryptedKey) << c.name;
  }
  EXPECT_TRUE(is_encrypted_private_key_info(made.key_der));
  EXPECT_FALSE(is_encrypted_private_key_info(plain));
  EXPECT_STREQ(reply_reason(StoreRefusal::NotEncryptedKey), "key is not an encrypted private key");
}

}  // namespace
}  // namespace tav::protocol
