/*
 * SPDX-License-Identifier: Apache-2.0
 *
 * cmp_responder.h - an in-process CMP responder for the renewal tests:
 * OpenSSL's OSSL_CMP_SRV_CTX behind a minimal HTTP/1.0 server on a
 * loopback port picked by the system, answering in a thread of its own.
 *
 * It grants a certificate for the key in the request's template, signed by
 * the test CA, and protects its answers with a responder certificate; it
 * can also refuse, or grant one for a key other than the requested one.
 */
#ifndef SKCOMDIF_TESTS_CMP_RESPONDER_H
#define SKCOMDIF_TESTS_CMP_RESPONDER_H

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <openssl/cmp.h>

#include "material.h"

namespace skctest {

class CmpResponder {
  public:
    enum class Answer { kCertify, kRefuse, kCertifyOtherKey };

    struct Options {
        const TestCa *ca = nullptr;      // signs certificates, and is trusted for requests
        const TestCa *signer = nullptr;  // whose responder certificate signs answers
        Answer answer = Answer::kCertify;
        long validDays = 365;
        std::function<void()> whileIssuing;  // runs before the answer goes out
    };

    explicit CmpResponder(const Options &options);
    ~CmpResponder();
    CmpResponder(const CmpResponder &) = delete;
    CmpResponder &operator=(const CmpResponder &) = delete;

    int port() const { return port_; }
    int certificateRequests() const { return certRequests_.load(); }
    int confirmations() const { return confirmations_.load(); }
    // The last certificate it granted (DER), empty before the first.
    Bytes lastCertificate() const;

    struct Impl;
    // Called from the responder's callbacks.
    OSSL_CMP_PKISI *Respond(const OSSL_CRMF_MSG *crm, X509 **certOut);
    void Confirmed();

  private:
    void Serve();

    Options options_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> certRequests_{0};
    std::atomic<int> confirmations_{0};
    std::unique_ptr<Impl> impl_;
    std::thread thread_;
};

// The public key in a certificate request template, read from its DER
// (OpenSSL 3.0 has no accessor for it).
Key RequestedKey(const OSSL_CRMF_MSG *crm);

}  // namespace skctest

#endif  // SKCOMDIF_TESTS_CMP_RESPONDER_H
