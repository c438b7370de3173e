// SPDX-License-Identifier: Apache-2.0
// cmp_responder.cpp - the in-process CMP responder of the renewal tests.
#include "cmp_responder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/cmp.h>
#include <openssl/crmf.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <stdexcept>

namespace skctest {

// The OpenSSL side of the responder, handed to the server context as its custom pointer so that
// the C callbacks can get back to the C++ object through owner. The responder thread writes
// granted and the test thread reads it, both under mutex.
struct CmpResponder::Impl {
    OSSL_CMP_SRV_CTX *srv = nullptr;
    Cert responderCert;
    mutable std::mutex mutex;
    Bytes granted;
    CmpResponder *owner = nullptr;
    ~Impl() { OSSL_CMP_SRV_CTX_free(srv); }
};

namespace {

// Reads a DER length at p (within end); false when malformed.
bool ReadLength(const unsigned char *&p, const unsigned char *end, size_t *length) {
    // On success p is left on the first content byte. Below 0x80 the byte is the length itself;
    // otherwise its low seven bits count the length bytes that follow, so 82 01 0A gives 0x010A =
    // 266. Whether the content fits before end is left to the caller.
    if (p >= end) return false;
    unsigned char first = *p++;
    if (first < 0x80) {
        *length = first;
        return true;
    }
    size_t count = first & 0x7F;
    // A count of 0 is the indefinite form, which DER does not allow, and more than four bytes is
    // refused as too long.
    if (count == 0 || count > 4 || static_cast<size_t>(end - p) < count) return false;
    size_t value = 0;
    while (count--) value = (value << 8) | *p++;
    *length = value;
    return true;
}

// failure is a bit mask, not a bit number, which is why callers pass 1 shifted by the OpenSSL
// constant, or 0 for none.
OSSL_CMP_PKISI *Status(int status, int failure, const char *text) {
    return OSSL_CMP_STATUSINFO_new(status, failure, text);
}

OSSL_CMP_PKISI *ProcessCertRequest(OSSL_CMP_SRV_CTX *srv, const OSSL_CMP_MSG *, int,
                                   const OSSL_CRMF_MSG *crm, const X509_REQ *, X509 **certOut,
                                   STACK_OF(X509) * *chainOut, STACK_OF(X509) * *caPubs) {
    // The custom pointer is the Impl given to OSSL_CMP_SRV_CTX_init, so the cast must match what
    // the constructor passes there.
    auto *impl = static_cast<CmpResponder::Impl *>(OSSL_CMP_SRV_CTX_get0_custom_ctx(srv));
    CmpResponder &self = *impl->owner;
    *certOut = nullptr;
    *chainOut = nullptr;
    *caPubs = nullptr;
    // The outputs are cleared first, so a refusal leaves no certificate behind; the returned
    // status tells OpenSSL which answer to build.
    return self.Respond(crm, certOut);
}

int ProcessCertConf(OSSL_CMP_SRV_CTX *srv, const OSSL_CMP_MSG *, int, const ASN1_OCTET_STRING *,
                    const OSSL_CMP_PKISI *) {
    auto *impl = static_cast<CmpResponder::Impl *>(OSSL_CMP_SRV_CTX_get0_custom_ctx(srv));
    impl->owner->Confirmed();
    // Returning 1 accepts the confirmation, whatever status the client reported in it.
    return 1;
}

// Collects one HTTP request and hands out its body. It gives up when five seconds pass without
// data, when the peer closes early, or when there is no Content-Length, as chunked bodies are not
// handled.
bool ReadRequest(int fd, std::string *body) {
    std::string data;
    char buffer[4096];
    size_t headerEnd = std::string::npos;
    size_t contentLength = 0;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0) return false;
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return false;
        data.append(buffer, static_cast<size_t>(n));
        if (headerEnd == std::string::npos) {
            // The search covers everything received so far, so a blank line split between two
            // reads is still found.
            headerEnd = data.find("\r\n\r\n");
            if (headerEnd == std::string::npos) continue;
            std::string headers = data.substr(0, headerEnd);
            // Header names are case-insensitive, so the copy is lowered before the search; the
            // body in data stays as it came.
            for (auto &ch : headers)
                ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
            size_t at = headers.find("content-length:");
            if (at == std::string::npos) return false;
            // 15 is the length of "content-length:"; stoul skips the blank after it and stops at
            // the end of the line.
            contentLength = std::stoul(headers.substr(at + 15));
        }
        // The 4 is the blank line's CR LF CR LF. With headers of 100 bytes and a body of 300, the
        // request is complete at 404 bytes.
        if (data.size() >= headerEnd + 4 + contentLength) {
            *body = data.substr(headerEnd + 4, contentLength);
            return true;
        }
    }
}

void WriteAll(int fd, const std::string &bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a client that
        // has gone away into an error return instead of a SIGPIPE that would end the test program.
        ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<size_t>(n);
    }
}

}  // namespace

Key RequestedKey(const OSSL_CRMF_MSG *crm) {
    unsigned char *der = nullptr;
    // The template is encoded back to DER and its fields are walked by tag; an empty Key means
    // there was no usable public key.
    int n = i2d_OSSL_CRMF_CERTTEMPLATE(OSSL_CRMF_MSG_get0_tmpl(crm), &der);
    if (n <= 0) return Key();
    Bytes tmpl(der, der + n);
    OPENSSL_free(der);
    // CertTemplate ::= SEQUENCE { ..., publicKey [6] IMPLICIT SubjectPublicKeyInfo, ... }
    const unsigned char *p = tmpl.data();
    const unsigned char *end = p + tmpl.size();
    size_t length = 0;
    if (*p++ != 0x30 || !ReadLength(p, end, &length)) return Key();
    while (p < end) {
        unsigned char tag = *p++;
        // Remembered so that the length bytes can be copied unchanged along with the content.
        const unsigned char *lengthAt = p;
        if (!ReadLength(p, end, &length) || static_cast<size_t>(end - p) < length) return Key();
        // 0xA6 is context-specific, constructed, number 6. The implicit tag replaced the SEQUENCE
        // tag of the key structure, so putting 0x30 back makes it readable: A6 82 01 22 ...
        // becomes 30 82 01 22 ...
        if (tag == 0xA6) {
            Bytes spki{0x30};
            spki.insert(spki.end(), lengthAt, p + length);
            const unsigned char *q = spki.data();
            return Key(
                d2i_PUBKEY_ex(nullptr, &q, static_cast<long>(spki.size()), TestLibCtx(), nullptr));
        }
        p += length;
    }
    return Key();
}

// Options are copied, but the CA in them is only pointed to and is used for each request, so it
// must outlive the responder. The thread starts last, when the server context and the listening
// socket are ready for it.
CmpResponder::CmpResponder(const Options &options) : options_(options), impl_(new Impl) {
    impl_->owner = this;
    const TestCa &signer = options.signer ? *options.signer : *options.ca;
    // The responder's own certificate, signed by the signer.
    X509_NAME *name = X509_NAME_new();
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>("CMP responder"), -1, -1, 0);
    // The same cached key is set as the signing key below; certificate and key have to match or
    // the answers could not be verified.
    impl_->responderCert = signer.CertifyName(name, CachedRsaKey(2048, 200), DaysFromNow(-1),
                                              DaysFromNow(30));
    X509_NAME_free(name);

    impl_->srv = OSSL_CMP_SRV_CTX_new(TestLibCtx(), nullptr);
    OSSL_CMP_CTX *ctx = OSSL_CMP_SRV_CTX_get0_cmp_ctx(impl_->srv);
    X509_STORE *trusted = X509_STORE_new();
    X509_STORE_add_cert(trusted, options.ca->cert());
    STACK_OF(X509) *extra = sk_X509_new_null();
    // The signer's certificate goes out with the answers, so a client can build the chain from the
    // responder certificate. The push takes no reference of its own.
    sk_X509_push(extra, signer.cert());
    // The set0 call hands the store over to the context, while the set1 calls keep their own
    // references; that is why extra is freed right after and trusted is not.
    bool ok = impl_->srv &&
              OSSL_CMP_SRV_CTX_init(impl_->srv, impl_.get(), ProcessCertRequest, nullptr, nullptr,
                                    nullptr, ProcessCertConf, nullptr) &&
              OSSL_CMP_CTX_set1_cert(ctx, impl_->responderCert.get()) &&
              OSSL_CMP_CTX_set1_pkey(ctx, CachedRsaKey(2048, 200)) &&
              OSSL_CMP_CTX_set0_trustedStore(ctx, trusted) &&
              OSSL_CMP_CTX_set1_extraCertsOut(ctx, extra);
    sk_X509_free(extra);
    if (!ok) throw std::runtime_error("CMP responder set-up");

    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;  // the system picks a free port
    socklen_t size = sizeof address;
    if (listener_ < 0 ||
        bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        listen(listener_, 8) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &size) != 0) {
        throw std::runtime_error("CMP responder socket");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
}

// The order matters: the flag ends the loop in Serve, join waits for a request in progress, and
// only then is the socket closed that the thread was polling.
CmpResponder::~CmpResponder() {
    stop_ = true;
    thread_.join();
    close(listener_);
}

Bytes CmpResponder::lastCertificate() const {
    // Returns a copy made under the lock, so the caller's bytes stay the same when a later request
    // is granted.
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->granted;
}

OSSL_CMP_PKISI *CmpResponder::Respond(const OSSL_CRMF_MSG *crm, X509 **certOut) {
    // Counted before any decision, so refused requests are included.
    ++certRequests_;
    // The hook runs on the responder's thread while the client is still waiting for its answer,
    // and also ahead of a refusal.
    if (options_.whileIssuing) options_.whileIssuing();
    if (options_.answer == Answer::kRefuse) {
        return Status(OSSL_CMP_PKISTATUS_rejection, 1 << OSSL_CMP_PKIFAILUREINFO_badRequest,
                      "renewal refused by policy");
    }
    Key requested = RequestedKey(crm);
    if (!requested)
        return Status(OSSL_CMP_PKISTATUS_rejection, 1 << OSSL_CMP_PKIFAILUREINFO_badCertTemplate,
                      "no key");
    // For kCertifyOtherKey the certificate is valid in every other way but carries a key the
    // client never asked for.
    EVP_PKEY *subjectKey = options_.answer == Answer::kCertifyOtherKey ? CachedRsaKey(1024, 7)
                                                                       : requested.get();
    const X509_NAME *subject = OSSL_CRMF_CERTTEMPLATE_get0_subject(OSSL_CRMF_MSG_get0_tmpl(crm));
    if (!subject)
        return Status(OSSL_CMP_PKISTATUS_rejection, 1 << OSSL_CMP_PKIFAILUREINFO_badCertTemplate,
                      "no subject");
    Cert cert = options_.ca->CertifyName(subject, subjectKey, DaysFromNow(-1),
                                         DaysFromNow(options_.validDays));
    {
        // Stored before the answer is sent, so a client that has received its certificate can
        // already read it through lastCertificate().
        std::lock_guard<std::mutex> lock(impl_->mutex);
        impl_->granted = Der(cert.get());
    }
    *certOut = cert.release();
    return Status(OSSL_CMP_PKISTATUS_accepted, 0, nullptr);
}

void CmpResponder::Confirmed() { ++confirmations_; }

// Connections are served one at a time and closed after one answer. All share impl_->srv, which
// keeps the CMP transaction between them, so the confirmation may arrive on a connection of its
// own.
void CmpResponder::Serve() {
    while (!stop_) {
        pollfd p{listener_, POLLIN, 0};
        // The 50 ms limit is what lets the loop notice stop_ when nobody connects.
        if (poll(&p, 1, 50) <= 0) continue;
        int fd = accept(listener_, nullptr, nullptr);
        if (fd < 0) continue;
        std::string body;
        if (ReadRequest(fd, &body)) {
            const unsigned char *q = reinterpret_cast<const unsigned char *>(body.data());
            OSSL_CMP_MSG *request = d2i_OSSL_CMP_MSG(nullptr, &q, static_cast<long>(body.size()));
            // A body that is no CMP message gives no answer and ends in the HTTP 500 below.
            OSSL_CMP_MSG *answer = request ? OSSL_CMP_SRV_process_request(impl_->srv, request)
                                           : nullptr;
            std::string out;
            if (answer) {
                unsigned char *der = nullptr;
                int n = i2d_OSSL_CMP_MSG(answer, &der);
                std::string payload(reinterpret_cast<char *>(der), static_cast<size_t>(n));
                OPENSSL_free(der);
                out = "HTTP/1.0 200 OK\r\nContent-Type: application/pkixcmp\r\nContent-Length: " +
                      std::to_string(payload.size()) + "\r\nConnection: close\r\n\r\n" + payload;
            } else {
                out =
                    "HTTP/1.0 500 Internal Server Error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            }
            OSSL_CMP_MSG_free(answer);
            OSSL_CMP_MSG_free(request);
            WriteAll(fd, out);
        }
        // OpenSSL's error queue belongs to the thread, so errors from this request would otherwise
        // still be there during the next.
        ERR_clear_error();
        close(fd);
    }
}

}  // namespace skctest
