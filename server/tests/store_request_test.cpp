// REQ_STORE payloads: what is split how, and which records are refused.
#include <gtest/gtest.h>

#include "protocol/pem.h"
#include "protocol/store_request.h"
#include "test_support.h"

namespace tav::protocol {
namespace {

TEST(FolderName, OnlyOnePlainPathComponent) {
  const struct {
    std::string folder;
    bool plain;
  } cases[] = {
      {"CN=Hong,OU=Test,O=SignKorea,C=KR", true},
      {"\xC8\xAB\xB1\xE6\xB5\xBF", true},  // code page 949 bytes
      {"a.b", true},
      {"...", true},
      {" ", true},
      {"", false},
      {".", false},
      {"..", false},
      {"a/b", false},
      {"/abs", false},
      {"a\\b", false},
      {"C:", false},
      {"a:b", false},
      {"../x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_plain_folder_name(c.folder), c.plain) << '"' << c.folder << '"';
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
      {"bad_base64_key", "user$Folder$" + bad_b64_key + "$" + cert, StoreRefusal::BadKeyPem},
      {"key_not_pem", "user$Folder$MIIBAAAA$" + cert, StoreRefusal::BadKeyPem},
      {"cert_not_pem", "user$Folder$" + key + "$junk", StoreRefusal::BadCertPem},
      {"cert_not_x509", "user$Folder$" + key + "$" + not_x509, StoreRefusal::NotX509},
      {"key_and_cert_swapped", "user$Folder$" + cert + "$" + key, StoreRefusal::NotX509},
  };
  for (const auto& c : cases) {
    const ParsedStore parsed = parse_store_payload(c.payload);
    EXPECT_EQ(parsed.refusal, c.refusal) << c.name << ": " << describe(parsed.refusal);
    if (c.refusal == StoreRefusal::None) {
      EXPECT_EQ(parsed.record.folder, "Folder") << c.name;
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
  const std::string key = "-----BEGIN RSA KEY-----\r\nAQIDBAUG\r\n-----END RSA KEY-----";
  const ParsedStore parsed = parse_store_payload("u$F$" + key + "$" + crlf);
  ASSERT_EQ(parsed.refusal, StoreRefusal::None);
  EXPECT_EQ(parsed.record.key_pem, key);
  EXPECT_EQ(parsed.record.cert_pem, crlf);
}

}  // namespace
}  // namespace tav::protocol
