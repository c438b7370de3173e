// Base64 and PEM: the forms the vendor's toolkit may write are accepted,
// anything that does not decode exactly is not.
#include <gtest/gtest.h>

#include "make_certificate.h"
#include "protocol/certificate.h"
#include "protocol/pem.h"

namespace tav::protocol {
namespace {

TEST(Base64, DecodesExactlyAndRefusesEverythingElse) {
  const struct {
    const char* text;
    std::optional<std::string> expected;
  } cases[] = {
      {"", std::string()},
      {"TQ==", std::string("M")},
      {"TWE=", std::string("Ma")},
      {"TWFu", std::string("Man")},
      {"TW\r\nFu\n", std::string("Man")},
      {" T W F u ", std::string("Man")},
      {"AP8=", std::string("\x00\xFF", 2)},
      {"+/+/", std::string("\xFB\xFF\xBF")},
      {"TWF", std::nullopt},       // not a whole quantum
      {"TQ=", std::nullopt},       // padding cut short
      {"T===", std::nullopt},      // one character cannot make a byte
      {"TQ==TWFu", std::nullopt},  // data after padding
      {"TW=u", std::nullopt},      // padding in the middle
      {"TR==", std::nullopt},      // bits beyond the last byte must be zero
      {"TWF-", std::nullopt},      // URL-safe alphabet is not PEM's
      {"TWF$", std::nullopt},
      {"TWFu\x80", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_base64(c.text), c.expected) << '"' << c.text << '"';
}

TEST(Base64, RoundTripsEveryLengthAndByte) {
  std::string bytes;
  for (int i = 0; i < 300; ++i) {
    EXPECT_EQ(decode_base64(encode_base64(bytes)), bytes) << "length " << bytes.size();
    bytes.push_back(static_cast<char>(i * 37));
  }
}

TEST(Pem, AcceptsAnyLabelAndLineEnding) {
  const std::string b64 = "AQIDBAUG";  // 01..06
  const struct {
    const char* name;
    std::string text;
    std::string label;
  } cases[] = {
      {"lf", "-----BEGIN CERTIFICATE-----\n" + b64 + "\n-----END CERTIFICATE-----\n", "CERTIFICATE"},
      {"crlf", "-----BEGIN CERTIFICATE-----\r\n" + b64 + "\r\n-----END CERTIFICATE-----\r\n", "CERTIFICATE"},
      {"cr", "-----BEGIN X-----\r" + b64 + "\r-----END X-----", "X"},
      {"no_line_ends", "-----BEGIN KEY-----" + b64 + "-----END KEY-----", "KEY"},
      {"wrapped", "-----BEGIN ENCRYPTED PRIVATE KEY-----\nAQID\nBAUG\n-----END ENCRYPTED PRIVATE KEY-----",
       "ENCRYPTED PRIVATE KEY"},
      {"surrounding_space", "\n  -----BEGIN A B-----\n" + b64 + "\n-----END A B-----\n\n", "A B"},
  };
  for (const auto& c : cases) {
    const auto pem = parse_pem(c.text);
    ASSERT_TRUE(pem) << c.name;
    EXPECT_EQ(pem->label, c.label) << c.name;
    EXPECT_EQ(pem->der, std::string("\x01\x02\x03\x04\x05\x06")) << c.name;
  }
}

TEST(Pem, RefusesBrokenBlocks) {
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"no_begin", "AQIDBAUG\n-----END X-----\n"},
      {"no_end", "-----BEGIN X-----\nAQIDBAUG\n"},
      {"labels_differ", "-----BEGIN X-----\nAQIDBAUG\n-----END Y-----\n"},
      {"bad_base64", "-----BEGIN X-----\nAQID*AUG\n-----END X-----\n"},
      {"bad_padding", "-----BEGIN X-----\nAQIDBA=\n-----END X-----\n"},
      {"empty_body", "-----BEGIN X-----\n-----END X-----\n"},
      {"text_before", "junk-----BEGIN X-----\nAQIDBAUG\n-----END X-----\n"},
      {"text_after", "-----BEGIN X-----\nAQIDBAUG\n-----END X-----\njunk"},
      {"header_lines", "-----BEGIN X-----\nProc-Type: 4,ENCRYPTED\n\nAQIDBAUG\n-----END X-----\n"},
      {"label_across_lines", "-----BEGIN X\n-----\nAQIDBAUG\n-----END X\n-----\n"},
      {"end_cut", "-----BEGIN X-----\nAQIDBAUG\n-----END X---"},
  };
  for (const auto& c : cases) EXPECT_FALSE(parse_pem(c.text)) << c.name;
}

TEST(Pem, EncodeThenParseGivesTheBytesBack) {
  std::string der;
  for (int i = 0; i < 200; ++i) der.push_back(static_cast<char>(i));
  const std::string text = encode_pem("ENCRYPTED PRIVATE KEY", der);
  EXPECT_EQ(text.rfind("-----BEGIN ENCRYPTED PRIVATE KEY-----\n", 0), 0u);
  for (std::size_t start = 0, nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    EXPECT_LE(nl - start, 64u);
  const auto back = parse_pem(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->label, "ENCRYPTED PRIVATE KEY");
  EXPECT_EQ(back->der, der);
}

TEST(Certificate, ParsesOnlyWholeX509) {
  const auto made = tools::make_certificate("unit");
  EXPECT_TRUE(is_x509_certificate(made.cert_der));
  EXPECT_FALSE(is_x509_certificate(made.cert_der + std::string(1, '\0'))) << "trailing bytes";
  EXPECT_FALSE(is_x509_certificate(made.cert_der.substr(0, made.cert_der.size() - 1))) << "cut short";
  EXPECT_FALSE(is_x509_certificate(made.key_der)) << "a key is no certificate";
  EXPECT_FALSE(is_x509_certificate(""));
  const auto summary = summarize_certificate(made.cert_der);
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->subject, "CN=unit");
}

}  // namespace
}  // namespace tav::protocol
