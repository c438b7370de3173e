// SPDX-License-Identifier: Apache-2.0
// The rules a store must pass beyond a well-formed record: the chain to a
// trusted CA, the subject kept, and who may create a user.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "make_certificate.h"
#include "protocol/pem.h"
#include "protocol/store_policy.h"

namespace tav::protocol {
namespace {

using storage::CertificateRecord;
using storage::StoredCertificate;

std::string pem_of(const std::string& der) { return encode_pem("CERTIFICATE", der); }

// User, folder and key are the same for every record, so a different verdict can only come from
// the certificate, the policy's settings or the stored record.
CertificateRecord record_with(const std::string& cert_der) {
  return CertificateRecord{"hong", "Folder", encode_pem("ENCRYPTED PRIVATE KEY", "k"), pem_of(cert_der)};
}

// Stands for the record already held for the same user. Passing it to check makes the store a
// renewal, while std::nullopt makes it the first store of a new user.
StoredCertificate stored_with(const std::string& cert_der) {
  return StoredCertificate{record_with(cert_der), 1, 1, "p"};
}

// Made once: key generation is the slow part of these tests.
struct Pki {
  // Members are initialised in the order they are declared, and later ones use earlier ones: the
  // intermediate is signed by root, and the certificates by the CAs above them. Moving a CA below
  // something it signs would use it before it exists.
  tools::GeneratedCa root = tools::make_ca("Test Root");
  tools::GeneratedCa intermediate = tools::make_intermediate_ca(root, "Test Intermediate CA");
  tools::GeneratedCa stranger = tools::make_ca("Stranger CA");
  std::string by_root = tools::sign_certificate(root, "hong by root").cert_der;
  std::string by_intermediate = tools::sign_certificate(intermediate, "hong").cert_der;
  std::string by_intermediate_renewed =
      tools::sign_certificate(intermediate, "hong").cert_der;  // same subject, new key
  std::string other_subject = tools::sign_certificate(intermediate, "kim").cert_der;
  std::string by_stranger = tools::sign_certificate(stranger, "hong").cert_der;  // same subject, wrong CA
  std::string self_signed = tools::make_certificate("hong").cert_der;
};

// Built on the first call and shared by all the tests after that. It is const, so no test can
// change what another one sees.
const Pki& pki() {
  static const Pki made;
  return made;
}

TEST(StorePolicy, ChainMustEndAtATrustedCaWhenCasAreSet) {
  const Pki& p = pki();
  // Trusting the intermediate alone is enough for what it signed, although it is not self-signed
  // and its root is not in the bundle: the path may end at any CA in the set. Trust does not reach
  // the other way, as the case with only the root shows.
  const struct {
    const char* name;
    std::string trusted;  // PEM bundle; empty: no CA check
    std::string cert;
    PolicyRefusal expected;
  } cases[] = {
      {"no_cas_anything_goes", "", p.self_signed, PolicyRefusal::None},
      {"signed_by_trusted_intermediate", pem_of(p.intermediate.cert_der), p.by_intermediate, PolicyRefusal::None},
      {"signed_by_trusted_root", pem_of(p.root.cert_der), p.by_root, PolicyRefusal::None},
      {"one_of_several", pem_of(p.stranger.cert_der) + pem_of(p.intermediate.cert_der), p.by_intermediate,
       PolicyRefusal::None},
      {"self_signed", pem_of(p.intermediate.cert_der), p.self_signed, PolicyRefusal::Untrusted},
      {"other_ca", pem_of(p.intermediate.cert_der), p.by_stranger, PolicyRefusal::Untrusted},
      // The client sends no intermediates: trusting only the root does not
      // let the server find the path through the intermediate CA.
      {"intermediate_missing", pem_of(p.root.cert_der), p.by_intermediate, PolicyRefusal::Untrusted},
      {"certificate_of_another_chain", pem_of(p.stranger.cert_der), p.intermediate.cert_der, PolicyRefusal::Untrusted},
  };
  for (const auto& c : cases) {
    StorePolicy policy;
    std::string error;
    // An empty bundle is not handed over, because set_trusted_cas refuses one. A policy that was
    // never given CAs skips the chain check.
    if (!c.trusted.empty()) {
      ASSERT_TRUE(policy.set_trusted_cas(c.trusted, error)) << c.name << ": " << error;
    }
    // std::nullopt means a new user, whom the policy allows by default, so only the chain decides
    // the result.
    EXPECT_EQ(policy.check(record_with(c.cert), std::nullopt), c.expected) << c.name;
  }
}

TEST(StorePolicy, ACaCertificateIsNoUserCertificateWhenCasAreSet) {
  // A trusted CA's own certificate verifies against the trust store; stored
  // as a user's, it would leave every client of that user without a key
  // that matches.
  const Pki& p = pki();
  // The intermediate under a trusted root has a valid chain and is still refused for being a CA.
  // With an unrelated CA trusted, the test above gets Untrusted for the same certificate, so the
  // chain is judged first.
  const struct {
    const char* name;
    std::string trusted;
    std::string cert;
    PolicyRefusal expected;
  } cases[] = {
      {"trusted_intermediate_itself", pem_of(p.intermediate.cert_der), p.intermediate.cert_der,
       PolicyRefusal::CaCertificate},
      {"trusted_root_itself", pem_of(p.root.cert_der), p.root.cert_der, PolicyRefusal::CaCertificate},
      {"intermediate_under_trusted_root", pem_of(p.root.cert_der), p.intermediate.cert_der,
       PolicyRefusal::CaCertificate},
      {"user_certificate", pem_of(p.intermediate.cert_der), p.by_intermediate, PolicyRefusal::None},
      {"no_cas_no_check", "", p.intermediate.cert_der, PolicyRefusal::None},
  };
  for (const auto& c : cases) {
    StorePolicy policy;
    std::string error;
    if (!c.trusted.empty()) {
      ASSERT_TRUE(policy.set_trusted_cas(c.trusted, error)) << c.name << ": " << error;
    }
    EXPECT_EQ(policy.check(record_with(c.cert), std::nullopt), c.expected) << c.name;
    // The same certificate is given as stored and as incoming, so the subject rule has nothing to
    // object to, and the verdict must again come from the CA check.
    EXPECT_EQ(policy.check(record_with(c.cert), stored_with(c.cert)), c.expected) << c.name << " (renewal)";
  }
  EXPECT_STREQ(describe(PolicyRefusal::CaCertificate), "ca-certificate");
}

TEST(StorePolicy, ARenewalKeepsTheSubjectUnlessThatRuleIsOff) {
  const Pki& p = pki();
  // No CAs are set in these cases, so a certificate from another CA is refused for its subject
  // alone. If the stored certificate cannot be read, there is no subject to compare with, and the
  // store is refused instead of let through. With the rule off, "kim" may replace "hong".
  const struct {
    const char* name;
    bool keep_subject;
    std::string current;
    std::string incoming;
    PolicyRefusal expected;
  } cases[] = {
      {"renewal_same_subject", true, p.by_intermediate, p.by_intermediate_renewed, PolicyRefusal::None},
      {"same_certificate_again", true, p.by_intermediate, p.by_intermediate, PolicyRefusal::None},
      {"other_subject", true, p.by_intermediate, p.other_subject, PolicyRefusal::SubjectChanged},
      {"other_ca_and_subject", true, p.by_intermediate, p.by_root, PolicyRefusal::SubjectChanged},
      {"stored_certificate_unreadable", true, "not a certificate", p.by_intermediate, PolicyRefusal::SubjectChanged},
      {"rule_off", false, p.by_intermediate, p.other_subject, PolicyRefusal::None},
  };
  for (const auto& c : cases) {
    StorePolicy policy;
    policy.keep_subject = c.keep_subject;
    EXPECT_EQ(policy.check(record_with(c.incoming), stored_with(c.current)), c.expected) << c.name;
  }
}

// The subject key stands for the subject rule: equal keys only where the
// rule sees the same subject, none for a certificate that cannot be read;
// and the incoming record's own checks refuse as the whole check does.
TEST(StorePolicy, TheSubjectKeyIsEqualOnlyForTheSameSubject) {
  const Pki& p = pki();
  const struct {
    const char* name;
    std::string a;
    std::string b;
    bool same;
  } cases[] = {
      {"renewal_same_subject", p.by_intermediate, p.by_intermediate_renewed, true},
      {"same_certificate", p.by_intermediate, p.by_intermediate, true},
      {"other_subject", p.by_intermediate, p.other_subject, false},
      {"other_ca_same_subject_text", p.by_intermediate, p.by_stranger, true},
      {"other_subject_by_root", p.by_intermediate, p.by_root, false},
  };
  StorePolicy policy;
  for (const auto& c : cases) {
    const std::string a = StorePolicy::subject_key(record_with(c.a)), b = StorePolicy::subject_key(record_with(c.b));
    EXPECT_FALSE(a.empty()) << c.name;
    EXPECT_EQ(a == b, c.same) << c.name;
    EXPECT_EQ(policy.check(record_with(c.b), stored_with(c.a)) == PolicyRefusal::None, c.same) << c.name;
  }
  EXPECT_EQ(StorePolicy::subject_key(record_with("not a certificate")), "");
  std::string error;
  ASSERT_TRUE(policy.set_trusted_cas(pem_of(p.intermediate.cert_der), error)) << error;
  for (const std::string& cert : {p.by_intermediate, p.by_stranger, p.self_signed, p.intermediate.cert_der})
    EXPECT_EQ(policy.check_incoming(record_with(cert)), policy.check(record_with(cert), std::nullopt));
}

TEST(StorePolicy, NewUsersOnlyWhenAllowed) {
  const Pki& p = pki();
  StorePolicy policy;
  EXPECT_EQ(policy.check(record_with(p.by_intermediate), std::nullopt), PolicyRefusal::None);
  // Only the missing stored record makes a user new. The same setting refuses the store with
  // std::nullopt and lets the renewal below through.
  policy.allow_new_users = false;
  EXPECT_EQ(policy.check(record_with(p.by_intermediate), std::nullopt), PolicyRefusal::NewUser);
  EXPECT_EQ(policy.check(record_with(p.by_intermediate_renewed), stored_with(p.by_intermediate)), PolicyRefusal::None)
      << "existing users still renew";
}

TEST(StorePolicy, TheChainIsCheckedBeforeTheOtherRules) {
  const Pki& p = pki();
  StorePolicy policy;
  std::string error;
  ASSERT_TRUE(policy.set_trusted_cas(pem_of(p.intermediate.cert_der), error));
  policy.allow_new_users = false;
  // This store breaks two rules at once, since the CA is wrong and the user is new. Getting
  // Untrusted and not NewUser is what shows the order of the checks.
  EXPECT_EQ(policy.check(record_with(p.by_stranger), std::nullopt), PolicyRefusal::Untrusted);
  EXPECT_EQ(policy.check(record_with(p.by_stranger), stored_with(p.by_intermediate)), PolicyRefusal::Untrusted)
      << "same subject, but from the wrong CA";
}

TEST(StorePolicy, TrustedCaFilesThatAreNotCertificatesAreRefused) {
  const Pki& p = pki();
  const std::string good = pem_of(p.intermediate.cert_der);
  // In the last two cases good certificates stand next to stray words. The whole text is refused,
  // and trusted_count stays 0, so the certificates read before the stray words are not kept
  // either.
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"only_blanks", "\n\n  \n"},
      {"a_key", encode_pem("PRIVATE KEY", p.intermediate.key_der)},
      {"broken_base64", "-----BEGIN CERTIFICATE-----\nMII%%%\n-----END CERTIFICATE-----\n"},
      {"not_x509_inside", encode_pem("CERTIFICATE", "not der at all")},
      {"junk_after", good + "trailing words\n"},
      {"junk_between", good + "words\n" + good},
  };
  for (const auto& c : cases) {
    StorePolicy policy;
    std::string error;
    EXPECT_FALSE(policy.set_trusted_cas(c.text, error)) << c.name;
    EXPECT_FALSE(error.empty()) << c.name;
    EXPECT_EQ(policy.trusted_count(), 0u) << c.name;
  }
  StorePolicy policy;
  std::string error;
  // Blank lines before and between the certificates are no stray text, even with CRLF ends: both
  // certificates count.
  EXPECT_TRUE(policy.set_trusted_cas("\r\n" + good + "\r\n" + pem_of(p.root.cert_der), error)) << error;
  EXPECT_EQ(policy.trusted_count(), 2u);
}

TEST(StorePolicy, ReloadedCasReplaceTheOldOnesOrLeaveThemWhole) {
  const Pki& p = pki();
  StorePolicy policy;
  std::string error;
  ASSERT_TRUE(policy.set_trusted_cas(pem_of(p.intermediate.cert_der), error)) << error;
  // Copied before the reload, to show that replacing the CAs in one policy does not reach through
  // to a copy made earlier.
  const StorePolicy copy = policy;  // as the server holds it

  ASSERT_TRUE(policy.set_trusted_cas(pem_of(p.stranger.cert_der) + pem_of(p.root.cert_der), error)) << error;
  EXPECT_EQ(policy.trusted_count(), 2u);
  // The new set takes the place of the old one and is not added to it: the stranger's certificate
  // now passes, and the one from the intermediate, trusted until a moment ago, no longer does.
  EXPECT_EQ(policy.check(record_with(p.by_stranger), std::nullopt), PolicyRefusal::None);
  EXPECT_EQ(policy.check(record_with(p.by_intermediate), std::nullopt), PolicyRefusal::Untrusted);
  EXPECT_EQ(copy.check(record_with(p.by_intermediate), std::nullopt), PolicyRefusal::None)
      << "a copy made before keeps its own set";

  // The three texts fail at different points: no PEM at all, a good certificate followed by junk,
  // and a proper PEM block whose content is no certificate. After each, the two CAs set before
  // must still be in force.
  for (const std::string& bad : {std::string("nothing here"), pem_of(p.root.cert_der) + "junk",
                                 std::string("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n")}) {
    EXPECT_FALSE(policy.set_trusted_cas(bad, error));
    EXPECT_EQ(policy.trusted_count(), 2u) << error;
    EXPECT_EQ(policy.check(record_with(p.by_stranger), std::nullopt), PolicyRefusal::None) << error;
  }
}

TEST(StorePolicy, ChecksRunWhileTheCasAreReplaced) {
  // Built with -fsanitize=thread this shows the swap is race-free; in any
  // build each check sees one whole set.
  const Pki& p = pki();
  StorePolicy policy;
  std::string error;
  const std::string a = pem_of(p.intermediate.cert_der);
  // The intermediate is in both sets, so its certificate passes under either one. A refusal can
  // then only mean that a check met a set that was empty or half replaced.
  const std::string b = pem_of(p.intermediate.cert_der) + pem_of(p.stranger.cert_der);
  ASSERT_TRUE(policy.set_trusted_cas(a, error));
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> checkers;
  for (int i = 0; i < 3; ++i)
    checkers.emplace_back([&] {
      // The checkers call check without any lock of their own, so it is up to the policy to keep
      // them apart from the thread that replaces the CAs.
      while (!stop)
        if (policy.check(record_with(p.by_intermediate), std::nullopt) != PolicyRefusal::None) ++wrong;
    });
  // Even passes install b and odd ones a. The policy starts with a, so each of the 300 calls
  // changes the set.
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(policy.set_trusted_cas(i % 2 ? a : b, error));
  stop = true;
  for (auto& t : checkers) t.join();
  // Read after the join, when no checker can raise it any more.
  EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace tav::protocol
