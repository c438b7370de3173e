// SPDX-License-Identifier: Apache-2.0
// Certificates parsed on the checking thread, and the subject read alone.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "make_certificate.h"
#include "protocol/x509_parse.h"

namespace tav::protocol {
namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct NameFree {
  void operator()(X509_NAME* n) const { X509_NAME_free(n); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using NamePtr = std::unique_ptr<X509_NAME, NameFree>;

// A version 1 certificate: no version field, so the serial number comes
// first in the signed part.
std::string version1_certificate(const char* common_name) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  X509_set_version(cert, X509_VERSION_1);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Org"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_sign(cert, key, EVP_sha256());
  unsigned char* der = nullptr;
  const int n = i2d_X509(cert, &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(n > 0 ? n : 0));
  OPENSSL_free(der);
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

TEST(CertificateSubject, IsTheSubjectAWholeParseFinds) {
  const tools::GeneratedCa ca = tools::make_ca("Subject Test CA");
  const struct {
    const char* name;
    std::string der;
  } cases[] = {
      {"self_signed", tools::make_certificate("hong").cert_der},
      {"signed_by_a_ca", tools::sign_certificate(ca, "kim").cert_der},
      {"the_ca_itself", ca.cert_der},
      {"version_1_without_version_field", version1_certificate("lee")},
      {"non_ascii_subject", version1_certificate("\xED\x99\x8D\xEA\xB8\xB8\xEB\x8F\x99")},
  };
  for (const auto& c : cases) {
    X509Ptr whole(parse_x509_on_this_thread(c.der));
    ASSERT_TRUE(whole) << c.name;
    NamePtr subject(parse_certificate_subject(c.der));
    ASSERT_TRUE(subject) << c.name;
    EXPECT_EQ(X509_NAME_cmp(subject.get(), X509_get_subject_name(whole.get())), 0) << c.name;
    // Not the issuer by mistake: they differ wherever the certificate is not self-issued.
    if (X509_NAME_cmp(X509_get_issuer_name(whole.get()), X509_get_subject_name(whole.get())) != 0) {
      EXPECT_NE(X509_NAME_cmp(subject.get(), X509_get_issuer_name(whole.get())), 0) << c.name;
    }
  }
}

TEST(CertificateSubject, NothingWhereNoCertificateHoldsOne) {
  const std::string good = tools::make_certificate("hong").cert_der;
  const struct {
    const char* name;
    std::string der;
  } cases[] = {
      {"empty", ""},
      {"one_byte", "\x30"},
      {"not_a_sequence",
       "\x04\x03"
       "abc"},
      {"length_past_the_end", std::string("\x30\x82\xFF\xFF", 4) + good.substr(4)},
      {"length_of_five_bytes", std::string("\x30\x85\x00\x00\x00\x00\x10", 7) + std::string(16, '\0')},
      {"indefinite_length", std::string("\x30\x80", 2) + good.substr(4)},
      {"signed_part_not_a_sequence", std::string("\x30\x05\x02\x03\x01\x02\x03", 7)},
      {"fields_missing", std::string("\x30\x07\x30\x05\x02\x01\x01\x30\x00", 9)},
      {"subject_not_a_sequence", std::string("\x30\x0F\x30\x0D\x02\x01\x01\x30\x00\x30\x00\x30\x00\x04\x02xy", 17)},
      {"subject_not_a_name", std::string("\x30\x0F\x30\x0D\x02\x01\x01\x30\x00\x30\x00\x30\x00\x30\x02xy", 17)},
  };
  for (const auto& c : cases) EXPECT_EQ(NamePtr(parse_certificate_subject(c.der)), nullptr) << c.name;
  // Every cut of a real certificate falls short of its first length.
  for (std::size_t n = 0; n < good.size(); ++n)
    ASSERT_EQ(NamePtr(parse_certificate_subject(good.substr(0, n))), nullptr) << "cut at " << n;
}

// The structure check takes what a whole parse takes and refuses what it
// refuses: the certificates of every kind here, and every one-byte change,
// cut and addition to them.
TEST(CertificateStructure, AgreesWithAWholeParse) {
  const tools::GeneratedCa ca = tools::make_ca("Structure Test CA");
  const std::vector<std::pair<const char*, std::string>> certificates = {
      {"self_signed", tools::make_certificate("hong").cert_der},
      {"signed_by_a_ca", tools::sign_certificate(ca, "kim").cert_der},
      {"the_ca_itself", ca.cert_der},
      {"version_1", version1_certificate("lee")},
  };
  const auto whole = [](const std::string& der) { return X509Ptr(parse_x509_shared(der)) != nullptr; };
  std::size_t refused = 0, variants = 0;
  for (const auto& [name, der] : certificates) {
    ASSERT_TRUE(is_certificate_structure(der)) << name;
    std::vector<std::string> changed = {der + std::string(1, '\0'), der.substr(0, der.size() - 1), ""};
    for (std::size_t i = 0; i < der.size(); ++i) {
      for (const unsigned char to : {0x00, 0xFF, 0x80}) {
        std::string v = der;
        v[i] = static_cast<char>(to);
        if (v != der) changed.push_back(v);
      }
      std::string v = der;
      v[i] = static_cast<char>(static_cast<unsigned char>(v[i]) + 1);
      changed.push_back(v);
    }
    for (std::size_t n = 1; n < der.size(); n += 7) changed.push_back(der.substr(0, n));
    for (const std::string& v : changed) {
      ++variants;
      const bool expected = whole(v);
      if (!expected) ++refused;
      ASSERT_EQ(is_certificate_structure(v), expected) << name << ": variant " << variants;
    }
  }
  // Both kinds of answer were put to the test.
  EXPECT_GT(refused, 100u);
  EXPECT_GT(variants - refused, 100u);
}

// The elements of a DER SEQUENCE's contents, whole (tag and length
// included), in order; for taking a real certificate apart.
std::vector<std::string> elements_of(const std::string& sequence) {
  const auto* b = reinterpret_cast<const unsigned char*>(sequence.data());
  std::size_t at = 2;
  if (b[1] & 0x80) at += b[1] & 0x7F;
  std::vector<std::string> out;
  while (at < sequence.size()) {
    std::size_t header = 2, length = b[at + 1];
    if (length & 0x80) {
      header += length & 0x7F;
      length = 0;
      for (std::size_t i = 2; i < header; ++i) length = (length << 8) | b[at + i];
    }
    out.push_back(sequence.substr(at, header + length));
    at += header + length;
  }
  return out;
}

// cert with its issuer or its subject (the fourth or sixth field of the
// signed part, after the version) replaced by name; the signature no
// longer matches, which neither parse looks at.
std::string with_name(const std::string& cert, bool subject, const std::string& name) {
  std::vector<std::string> outer = elements_of(cert);
  std::vector<std::string> tbs = elements_of(outer[0]);
  tbs[subject ? 5 : 3] = name;
  std::string signed_part;
  for (const auto& e : tbs) signed_part += e;
  outer[0] = tools::der_element(0x30, signed_part);
  std::string whole;
  for (const auto& e : outer) whole += e;
  return tools::der_element(0x30, whole);
}

// The names, the part of a certificate that X509_NAME reads its own way:
// every kind of string an attribute may hold, with contents that are and
// that are not text of that kind, and names of odd shapes, each as the
// issuer and as the subject. The structure check says what a whole parse
// says of every one of them.
TEST(CertificateStructure, AgreesWithAWholeParseOnEveryKindOfName) {
  const std::string cert = tools::make_certificate("names").cert_der;
  const auto der = [](unsigned char tag, const std::string& content) { return tools::der_element(tag, content); };
  const std::string cn = der(0x06, "\x55\x04\x03");  // commonName
  const std::string o = der(0x06, "\x55\x04\x0A");   // organizationName
  const auto name_of = [&](const std::string& value) {
    return der(0x30, der(0x31, der(0x30, o + der(0x13, "Org"))) + der(0x31, der(0x30, cn + value)));
  };
  std::vector<std::pair<std::string, std::string>> names;  // what, the Name
  const unsigned char kinds[] = {
      0x0C,  // UTF8String
      0x1E,  // BMPString
      0x1C,  // UniversalString
      0x13,  // PrintableString
      0x14,  // T61String
      0x16,  // IA5String
      0x1A,  // VisibleString
      0x12,  // NumericString
      0x1B,  // GeneralString
      0x19,  // GraphicString
      0x03,  // BIT STRING
      0x04,  // OCTET STRING
      0x02,  // INTEGER
      0x05,  // NULL
      0x01,  // BOOLEAN
  };
  const std::string contents[] = {
      "",
      "a",
      "ab",
      "abc",
      "Hong Gildong",
      "\xED\x99\x8D\xEA\xB8\xB8\xEB\x8F\x99",              // Korean in UTF-8
      std::string("\xD6\x5C\xAE\x38\xB3\xD9", 6),          // the same in UTF-16
      std::string("\x00\x00\xD6\x5C\x00\x00\xAE\x38", 8),  // and in UTF-32
      std::string("\x00", 1),
      "\x80",
      "\xFF\xFE",
      "\xC0\x80",                          // an overlong UTF-8 NUL
      "\xED\xA0\x80",                      // a surrogate in UTF-8
      "\xF4\x90\x80\x80",                  // past U+10FFFF in UTF-8
      "\xE2\x82",                          // UTF-8 cut short
      std::string("\xD8\x00\xDC\x00", 4),  // a surrogate pair in UTF-16
      std::string("\x00\x00\xD8\x00", 4),  // a surrogate in UTF-32
      std::string("\x00\x11\x00\x00", 4),  // past U+10FFFF in UTF-32
      std::string("\x00\x41\x00", 3),      // odd for UTF-16, short for UTF-32
      std::string("\x00\x00\x00\x41\x00\x42", 6),
      "\x01\x7F\x1B[0m",
  };
  for (unsigned char kind : kinds)
    for (const std::string& c : contents) names.push_back({"kind " + std::to_string(kind), name_of(der(kind, c))});
  names.push_back({"empty_name", der(0x30, "")});
  names.push_back({"empty_rdn", der(0x30, der(0x31, ""))});
  names.push_back({"two_attributes_in_one_rdn",
                   der(0x30, der(0x31, der(0x30, o + der(0x13, "Org")) + der(0x30, cn + der(0x0C, "x"))))});
  names.push_back({"bad_utf8_in_a_multivalued_rdn",
                   der(0x30, der(0x31, der(0x30, o + der(0x13, "Org")) + der(0x30, cn + der(0x0C, "\xFF"))))});
  names.push_back({"attribute_without_value", der(0x30, der(0x31, der(0x30, cn)))});
  names.push_back({"attribute_with_two_values", der(0x30, der(0x31, der(0x30, cn + der(0x0C, "a") + der(0x0C, "b"))))});
  names.push_back({"type_not_an_oid", der(0x30, der(0x31, der(0x30, der(0x02, "\x01") + der(0x0C, "a"))))});
  names.push_back({"rdn_a_sequence", der(0x30, der(0x30, der(0x30, cn + der(0x0C, "a"))))});
  names.push_back({"name_a_set", der(0x31, der(0x31, der(0x30, cn + der(0x0C, "a"))))});
  names.push_back({"constructed_utf8", name_of(der(0x2C, der(0x0C, "ab")))});
  // Certificates too large for the light reading, read the other way.
  names.push_back({"huge_utf8", name_of(der(0x0C, std::string(70000, 'a')))});
  names.push_back({"huge_bad_utf8", name_of(der(0x0C, std::string(70000, 'a') + "\xFF"))});

  const auto whole = [](const std::string& d) { return X509Ptr(parse_x509_shared(d)) != nullptr; };
  std::size_t accepted = 0, refused = 0;
  for (const auto& [what, name] : names) {
    for (const bool subject : {false, true}) {
      const std::string v = with_name(cert, subject, name);
      const bool expected = whole(v);
      ++(expected ? accepted : refused);
      EXPECT_EQ(is_certificate_structure(v), expected)
          << what << " (" << testing::PrintToString(name) << ") as the " << (subject ? "subject" : "issuer");
    }
  }
  // The unchanged certificate goes through the same rebuilding intact.
  EXPECT_TRUE(is_certificate_structure(with_name(cert, true, elements_of(elements_of(cert)[0])[5])));
  EXPECT_GT(accepted, 100u);
  EXPECT_GT(refused, 100u);
}

// Each worker parses in a context of its own; the answers are the ones the
// default context gives, on every thread at once and after threads come and
// go.
TEST(CertificateParse, EveryThreadParsesAlike) {
  const std::string der = tools::make_certificate("hong").cert_der;
  X509Ptr reference(parse_x509_shared(der));
  ASSERT_TRUE(reference);
  EXPECT_FALSE(X509Ptr(parse_x509_shared(der + "x")));
  EXPECT_FALSE(X509Ptr(parse_x509_on_this_thread(der + "x")));
  EXPECT_FALSE(X509Ptr(parse_x509_on_this_thread(der.substr(0, der.size() - 1))));
  for (int generation = 0; generation < 3; ++generation) {
    std::vector<int> same(8, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < 50; ++i) {
          X509Ptr mine(parse_x509_on_this_thread(der));
          if (mine && X509_cmp(mine.get(), reference.get()) == 0 && X509_get0_pubkey(mine.get())) ++same[t];
        }
      });
    for (auto& t : threads) t.join();
    for (int t = 0; t < 8; ++t) EXPECT_EQ(same[t], 50) << "generation " << generation << " thread " << t;
  }
}

}  // namespace
}  // namespace tav::protocol
