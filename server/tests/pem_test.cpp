// SPDX-License-Identifier: Apache-2.0
// Base64 and PEM: the forms the vendor's toolkit may write are accepted,
// anything that does not decode exactly is not.
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <random>
#include <vector>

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

// Base64 as plainly as it can be read: drop the whitespace, then judge
// every group of four on its own. What the server's decoder says must never
// differ from this.
std::optional<std::string> plain_decode_base64(std::string_view text) {
  const std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string digits;
  for (char c : text)
    if (std::string_view(" \t\r\n\f\v").find(c) == std::string_view::npos) digits.push_back(c);
  if (digits.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < digits.size(); i += 4) {
    const bool last = i + 4 == digits.size();
    unsigned long bits = 0;
    int padding = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const char c = digits[i + k];
      if (c == '=') {
        // Only the third and fourth of the last group, and the fourth too
        // when the third is one.
        if (!last || k < 2 || (k == 2 && digits[i + 3] != '=')) return std::nullopt;
        ++padding;
        bits <<= 6;
        continue;
      }
      const std::size_t v = alphabet.find(c);
      if (v == std::string_view::npos) return std::nullopt;
      bits = (bits << 6) | v;
    }
    const std::string three{static_cast<char>(bits >> 16), static_cast<char>((bits >> 8) & 0xFF),
                            static_cast<char>(bits & 0xFF)};
    if (padding > 0 && three.substr(3 - padding).find_first_not_of('\0') != std::string::npos) return std::nullopt;
    out += three.substr(0, 3 - padding);
  }
  return out;
}

// The forms that take the decoder off its fast path of whole groups of
// four: whitespace inside a group or at its edge, padding, lines of any
// length, and every sort of refusal inside, across and after them.
TEST(Base64, EveryWhitespaceAndPaddingFormDecodesAsTheRulesSay) {
  const struct {
    const char* name;
    std::string text;
    std::optional<std::string> expected;
  } cases[] = {
      {"only_whitespace", " \r\n\t\f\v ", std::string()},
      {"two_groups", "TWFuTWFu", std::string("ManMan")},
      {"space_inside_each_position", "T WFu TW Fu TWF u", std::string("ManManMan")},
      {"every_whitespace_kind", "T\tW\fF\vu\r\nTQ==", std::string("ManM")},
      {"crlf_lines_of_5", "TWFuT\r\nWFuTW\r\nFu\r\n", std::string("ManManMan")},
      {"lines_of_1", "T\nW\nF\nu\n", std::string("Man")},
      {"long_then_short_lines", "TWFuTWFuTWFuTWFuTWFuTWFuTWFuTWFuT\nWE=\n", std::string("ManManManManManManManManMa")},
      {"padding_split_by_a_line_end", "TWFuTQ=\r\n=\r\n", std::string("ManM")},
      {"whitespace_after_padding", "TWE=  \n\n\t", std::string("Ma")},
      {"spaces_between_paddings", "TQ= =", std::string("M")},
      {"nul_in_a_group", std::string("TW\0u", 4), std::nullopt},
      {"nul_after_padding", std::string("TWE=\0", 5), std::nullopt},
      {"high_byte_in_each_position", "TWFu\xC0WFu", std::nullopt},
      {"high_byte_last", "TWFuTWF\xFF", std::nullopt},
      {"equals_first", "=WFu", std::nullopt},
      {"equals_second", "T=Fu", std::nullopt},
      {"equals_third_alone", "TW=u", std::nullopt},
      {"equals_in_a_middle_group", "TWE=TWFu", std::nullopt},
      {"equals_in_a_middle_line", "TWFu\nTQ==\nTWFu\n", std::nullopt},
      {"three_paddings", "TWFuT===", std::nullopt},
      {"five_characters_of_padding", "TQ===", std::nullopt},
      {"padding_twice", "TQ==TQ==", std::nullopt},
      {"padding_then_a_line_of_garbage", "TWFuTQ==\r\n-junk-\r\n", std::nullopt},
      {"a_character_after_padding_and_space", "TWE= A", std::nullopt},
      {"nonzero_bits_under_one_pad", "TWF=", std::nullopt},
      {"nonzero_bits_under_two_pads", "TWFuTX==", std::nullopt},
      {"cut_after_whitespace", "TWFu TW \n", std::nullopt},
      {"cut_mid_line", "TWFuTWFuT", std::nullopt},
      {"url_safe_underscore", "TWFu_WFu", std::nullopt},
      {"dot", "TW.u", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_base64(c.text), c.expected) << c.name;
    EXPECT_EQ(plain_decode_base64(c.text), c.expected) << c.name << " (the plain decoder)";
  }
}

// Every one-byte change of a real certificate's PEM body, every cut of it,
// and line layouts at random: the decoder and the plain one agree on each.
TEST(Base64, AgreesWithAPlainDecoderOnEveryChangeOfARealBody) {
  const std::string der = tools::make_certificate("base64 agreement").cert_der;
  const std::string b64 = encode_base64(der);
  std::vector<std::string> bodies;
  for (std::size_t width : {64, 76, 1, 3, 5, 63, 65, 100000}) {
    for (const char* eol : {"\n", "\r\n", " "}) {
      std::string body;
      for (std::size_t i = 0; i < b64.size(); i += width) body += b64.substr(i, width) + eol;
      bodies.push_back(body);
    }
  }
  std::size_t accepted = 0, refused = 0;
  const auto check = [&](const std::string& text, const char* what, std::size_t at) {
    const auto expected = plain_decode_base64(text);
    ASSERT_EQ(decode_base64(text), expected) << what << " at " << at << ": \"" << text << '"';
    ++(expected ? accepted : refused);
  };
  const std::string& lf64 = bodies[0];
  // Every byte value at every position of the body laid out as PEM is.
  for (std::size_t i = 0; i < lf64.size(); ++i) {
    for (int b = 0; b < 256; ++b) {
      std::string v = lf64;
      v[i] = static_cast<char>(b);
      check(v, "byte change", i);
      if (HasFatalFailure()) return;
    }
  }
  std::mt19937 rng(7);
  for (const std::string& body : bodies) {
    check(body, "layout", 0);
    for (std::size_t n = 0; n < body.size(); n += 1 + rng() % 5) check(body.substr(0, n), "cut", n);
    for (int k = 0; k < 200; ++k) {
      std::string v = body;
      const std::size_t at = rng() % (v.size() + 1);
      const char inserted[] = {' ', '\n', '\r', '\t', '\v', '\f', '=', 'A', '\0', '-'};
      v.insert(at, 1, inserted[rng() % sizeof inserted]);
      check(v, "insertion", at);
      if (HasFatalFailure()) return;
    }
  }
  // Both answers were put to the test.
  EXPECT_GT(accepted, 1000u);
  EXPECT_GT(refused, 1000u);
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
    EXPECT_EQ(parse_pem_der(c.text), pem->der) << c.name << " (the body alone)";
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
  for (const auto& c : cases) {
    EXPECT_FALSE(parse_pem(c.text)) << c.name;
    EXPECT_FALSE(parse_pem_der(c.text)) << c.name << " (the body alone)";
  }
}

// What OpenSSL's PEM reader, on which the client's toolkit stands, makes
// of text: the first block's label and bytes, with no header lines.
std::optional<Pem> openssl_reads(const std::string& text) {
  BIO* in = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  if (!in) return std::nullopt;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long size = 0;
  const bool ok = PEM_read_bio(in, &name, &header, &data, &size) == 1;
  ERR_clear_error();
  BIO_free(in);
  std::optional<Pem> out;
  if (ok && header[0] == '\0')
    out = Pem{name, std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size))};
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return out;
}

std::string wrapped(const std::string& label, const std::string& der, std::size_t width, const std::string& eol) {
  const std::string b64 = encode_base64(der);
  std::string out = "-----BEGIN " + label + "-----" + eol;
  for (std::size_t i = 0; i < b64.size(); i += width) out += b64.substr(i, width) + eol;
  return out + "-----END " + label + "-----" + eol;
}

TEST(ToolkitPem, AcceptsOnlyTheToolkitsLabelsInALineFormOpenSslReads) {
  const auto made = tools::make_certificate("toolkit pem");
  const std::string& cert = made.cert_der;
  const std::string lf = encode_pem("CERTIFICATE", cert);
  const std::string b64 = encode_base64(cert);
  const struct {
    const char* name;
    std::string text;
    std::string label;  // the one asked for: the toolkit's label for the content
    bool accepted;
  } cases[] = {
      {"lf", lf, "CERTIFICATE", true},
      {"crlf", wrapped("CERTIFICATE", cert, 64, "\r\n"), "CERTIFICATE", true},
      {"lines_of_76", wrapped("CERTIFICATE", cert, 76, "\n"), "CERTIFICATE", true},
      {"body_on_one_line", wrapped("CERTIFICATE", cert, 100000, "\n"), "CERTIFICATE", true},
      {"no_line_end_after_end", lf.substr(0, lf.size() - 1), "CERTIFICATE", true},
      {"blank_lines_around", "\n\r\n" + lf + "\n\n", "CERTIFICATE", true},
      {"key", encode_pem("ENCRYPTED PRIVATE KEY", made.key_der), "ENCRYPTED PRIVATE KEY", true},
      {"label_foo", encode_pem("FOO", made.key_der), "ENCRYPTED PRIVATE KEY", false},
      {"empty_label", encode_pem("", made.key_der), "ENCRYPTED PRIVATE KEY", false},
      {"label_with_two_blanks", encode_pem("ENCRYPTED  PRIVATE KEY", made.key_der), "ENCRYPTED PRIVATE KEY", false},
      {"label_lowercase", encode_pem("certificate", cert), "CERTIFICATE", false},
      {"other_label_than_asked", encode_pem("ENCRYPTED PRIVATE KEY", cert), "CERTIFICATE", false},
      {"all_on_one_line", "-----BEGIN CERTIFICATE-----" + b64 + "-----END CERTIFICATE-----", "CERTIFICATE", false},
      {"cr_line_ends", wrapped("CERTIFICATE", cert, 64, "\r"), "CERTIFICATE", false},
      {"end_on_the_body_line", "-----BEGIN CERTIFICATE-----\n" + b64 + "-----END CERTIFICATE-----\n", "CERTIFICATE",
       false},
      {"begin_indented", "  " + lf, "CERTIFICATE", false},
      {"empty_line_in_body",
       "-----BEGIN CERTIFICATE-----\n" + b64.substr(0, 64) + "\n\n" + b64.substr(64) + "\n-----END CERTIFICATE-----\n",
       "CERTIFICATE", false},
      {"header_line", "-----BEGIN CERTIFICATE-----\nProc-Type: 4,ENCRYPTED\n\n" + b64 + "\n-----END CERTIFICATE-----\n",
       "CERTIFICATE", false},
      {"blank_inside_a_line",
       "-----BEGIN CERTIFICATE-----\n" + b64.substr(0, 10) + " " + b64.substr(10) + "\n-----END CERTIFICATE-----\n",
       "CERTIFICATE", false},
      {"text_after", lf + "junk", "CERTIFICATE", false},
      {"no_body", "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n", "CERTIFICATE", false},
  };
  for (const auto& c : cases) {
    const auto der = parse_toolkit_pem(c.text, c.label);
    EXPECT_EQ(der.has_value(), c.accepted) << c.name;
    if (!der) continue;
    // Whatever is accepted, OpenSSL reads as the same label and bytes.
    const auto read = openssl_reads(c.text);
    ASSERT_TRUE(read) << c.name;
    EXPECT_EQ(read->label, c.label) << c.name;
    EXPECT_EQ(read->der, *der) << c.name;
  }
  // Every line width and both line ends: accepted exactly where OpenSSL
  // reads the block (its reader takes lines in pieces of 254 bytes).
  for (const std::string eol : {"\n", "\r\n"}) {
    for (std::size_t width = 1; width <= b64.size(); width += width < 300 ? 1 : 97) {
      const std::string text = wrapped("CERTIFICATE", cert, width, eol);
      const auto read = openssl_reads(text);
      EXPECT_EQ(parse_toolkit_pem(text, "CERTIFICATE").has_value(), read && read->der == cert)
          << "width " << width << (eol.size() == 2 ? " CRLF" : " LF");
    }
  }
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
