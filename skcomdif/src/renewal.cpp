// SPDX-License-Identifier: Apache-2.0
// renewal.cpp - renewing the selected pair by a CMP key update request
// (RFC 4210) over HTTP, on OpenSSL's CMP client and the toolkit's library
// context.  The old pair stays on disk until both new files are in place.
#include <openssl/cmp.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "key_file.h"
#include "key_operations.h"
#include "local_files.h"
#include "local_store.h"
#include "ossl_ptr.h"

namespace skc {

namespace {

struct Settings {
    std::string host;
    int port = 0;
    std::string path;
    std::string trustedFile;
    std::string newKeyFile;   // optional
    int messageTimeout = 20;  // seconds for one HTTP exchange
};

std::string Env(const char *name) {
    const char *value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

bool ReadSettings(Settings *settings) {
    std::string server = Env("SKCOMDIF_CMP_SERVER");
    settings->path = Env("SKCOMDIF_CMP_PATH");
    settings->trustedFile = Env("SKCOMDIF_CMP_TRUSTED");
    settings->newKeyFile = Env("SKCOMDIF_CMP_NEWKEY");
    const std::string timeout = Env("SKCOMDIF_CMP_TIMEOUT");
    if (!timeout.empty() && timeout.size() <= 4 &&
        timeout.find_first_not_of("0123456789") == std::string::npos &&
        std::atoi(timeout.c_str()) > 0) {
        settings->messageTimeout = std::atoi(timeout.c_str());
    }
    std::size_t colon = server.rfind(':');
    if (colon == std::string::npos || colon == 0 || settings->trustedFile.empty()) return false;
    settings->host = server.substr(0, colon);
    const std::string portText = server.substr(colon + 1);
    if (portText.empty() || portText.size() > 5 ||
        portText.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    settings->port = std::atoi(portText.c_str());
    return settings->port > 0 && settings->port <= 65535;
}

// Every certificate of a PEM file, as the trust anchors of the exchange.
X509_STORE *ReadTrustAnchors(OSSL_LIB_CTX *libctx, const std::string &file) {
    BioPtr in(BIO_new_file(file.c_str(), "r"));
    X509StorePtr store(X509_STORE_new());
    if (!in || !store) return nullptr;
    int count = 0;
    for (;;) {
        X509Ptr cert(X509_new_ex(libctx, nullptr));
        if (!cert) return nullptr;
        X509 *target = cert.get();
        if (!PEM_read_bio_X509(in.get(), &target, nullptr, nullptr)) {
            // At the end of the file the object is untouched; a bad block
            // was freed by the decoder, which cleared the pointer.
            if (!target) cert.release();
            break;
        }
        if (!X509_STORE_add_cert(store.get(), cert.get())) return nullptr;
        ++count;
    }
    return count > 0 ? store.release() : nullptr;
}

bool SameKind(EVP_PKEY *a, EVP_PKEY *b) {
    if (EVP_PKEY_get_base_id(a) != EVP_PKEY_get_base_id(b)) return false;
    if (EVP_PKEY_get_bits(a) != EVP_PKEY_get_bits(b)) return false;
    if (EVP_PKEY_get_base_id(a) == EVP_PKEY_EC) {
        char ga[80] = {0};
        char gb[80] = {0};
        size_t n = 0;
        if (!EVP_PKEY_get_group_name(a, ga, sizeof ga, &n) ||
            !EVP_PKEY_get_group_name(b, gb, sizeof gb, &n)) {
            return false;
        }
        return std::strcmp(ga, gb) == 0;
    }
    return true;
}

Code MakeNewKey(OSSL_LIB_CTX *libctx, EVP_PKEY *oldKey, const Settings &settings, PkeyPtr *newKey) {
    const int type = EVP_PKEY_get_base_id(oldKey);
    if (type != EVP_PKEY_RSA && type != EVP_PKEY_EC) return Code::kCmpKeyType;
    if (!settings.newKeyFile.empty()) {
        BioPtr in(BIO_new_file(settings.newKeyFile.c_str(), "r"));
        if (!in) return Code::kCmpKeyGeneration;
        newKey->reset(
            PEM_read_bio_PrivateKey_ex(in.get(), nullptr, nullptr, nullptr, libctx, nullptr));
        if (!*newKey) return Code::kCmpKeyGeneration;
        return SameKind(oldKey, newKey->get()) ? Code::kNone : Code::kCmpKeyType;
    }
    if (type == EVP_PKEY_RSA) {
        const unsigned bits = static_cast<unsigned>(EVP_PKEY_get_bits(oldKey));
        newKey->reset(EVP_PKEY_Q_keygen(libctx, nullptr, "RSA", static_cast<size_t>(bits)));
    } else {
        char group[80] = {0};
        size_t n = 0;
        if (!EVP_PKEY_get_group_name(oldKey, group, sizeof group, &n)) return Code::kCmpKeyType;
        newKey->reset(EVP_PKEY_Q_keygen(libctx, nullptr, "EC", group));
    }
    return *newKey ? Code::kNone : Code::kCmpKeyGeneration;
}

// What the certificate confirmation found about the new certificate.
struct NewCertCheck {
    X509_STORE *trusted;  // the context's own store
    bool rejected = false;
};

int CheckNewCertificate(OSSL_CMP_CTX *ctx, X509 *cert, int failInfo, const char **text) {
    NewCertCheck *check = static_cast<NewCertCheck *>(OSSL_CMP_CTX_get_certConf_cb_arg(ctx));
    if (!check) return failInfo;
    // The client found fault with the certificate itself (its key is not
    // the one we sent, for one); the confirmation says no either way.
    if (failInfo != 0) {
        check->rejected = true;
        return failInfo;
    }
    EVP_PKEY *newKey = OSSL_CMP_CTX_get0_newPkey(ctx, 1);
    if (!KeyBelongsToCertificate(newKey, cert)) {
        check->rejected = true;
        *text = "certificate does not carry the requested key";
        return 1 << OSSL_CMP_PKIFAILUREINFO_incorrectData;
    }
    if (!OSSL_CMP_validate_cert_path(ctx, check->trusted, cert)) {
        check->rejected = true;
        *text = "certificate does not chain to the trust anchor";
        return 1 << OSSL_CMP_PKIFAILUREINFO_incorrectData;
    }
    return 0;
}

int QuietLog(const char *, const char *, int, OSSL_CMP_severity, const char *) { return 1; }

// What the HTTP exchanges showed, so that a failure can be named without
// reading OpenSSL's error queue.
struct Exchange {
    bool noAnswer = false;   // an HTTP exchange brought no CMP message
    bool untrusted = false;  // an answer's protection did not validate
};

OSSL_CMP_MSG *Transfer(OSSL_CMP_CTX *ctx, const OSSL_CMP_MSG *request) {
    Exchange *exchange = static_cast<Exchange *>(OSSL_CMP_CTX_get_transfer_cb_arg(ctx));
    OSSL_CMP_MSG *answer = OSSL_CMP_MSG_http_perform(ctx, request);
    if (!answer) {
        exchange->noAnswer = true;
        return nullptr;
    }
    // The client validates the answer again right after this; doing it here
    // too is what tells an untrusted answer from any other bad one.
    if (!OSSL_CMP_validate_msg(ctx, answer)) exchange->untrusted = true;
    return answer;
}

Code ClassifyFailure(OSSL_CMP_CTX *ctx, const NewCertCheck &check, const Exchange &exchange) {
    if (check.rejected) return Code::kCmpBadNewCert;
    if (exchange.untrusted) return Code::kCmpUntrusted;
    if (OSSL_CMP_CTX_get_status(ctx) == OSSL_CMP_PKISTATUS_rejection) return Code::kCaRefused;
    if (exchange.noAnswer) return Code::kCmpTransport;
    return Code::kCmpFailed;
}

// Takes the trust store over, whatever the outcome.
Code RunKeyUpdate(OSSL_LIB_CTX *libctx, const Settings &settings, X509_STORE *trusted,
                  OpenedPair &pair, EVP_PKEY *newKey, X509Ptr *newCert) {
    CmpCtxPtr ctx(OSSL_CMP_CTX_new(libctx, nullptr));
    if (!ctx) {
        X509_STORE_free(trusted);
        return Code::kOutOfMemory;
    }
    NewCertCheck check{trusted};
    Exchange exchange;
    EVP_PKEY_up_ref(newKey);
    if (!OSSL_CMP_CTX_set0_newPkey(ctx.get(), 1, newKey)) {
        EVP_PKEY_free(newKey);
        X509_STORE_free(trusted);
        return Code::kInternal;
    }
    if (!OSSL_CMP_CTX_set0_trustedStore(ctx.get(), trusted)) {
        X509_STORE_free(trusted);
        return Code::kInternal;
    }
    if (!OSSL_CMP_CTX_set_log_cb(ctx.get(), QuietLog) ||
        !OSSL_CMP_CTX_set1_server(ctx.get(), settings.host.c_str()) ||
        !OSSL_CMP_CTX_set_serverPort(ctx.get(), settings.port) ||
        !OSSL_CMP_CTX_set1_serverPath(ctx.get(), settings.path.c_str()) ||
        !OSSL_CMP_CTX_set1_cert(ctx.get(), pair.certificate.get()) ||
        !OSSL_CMP_CTX_set1_pkey(ctx.get(), pair.key.get()) ||
        !OSSL_CMP_CTX_set1_oldCert(ctx.get(), pair.certificate.get()) ||
        // OpenSSL keeps retrying a refused connection until the message
        // timeout, so this is also how long an absent server takes to fail.
        !OSSL_CMP_CTX_set_option(ctx.get(), OSSL_CMP_OPT_MSG_TIMEOUT, settings.messageTimeout) ||
        !OSSL_CMP_CTX_set_option(ctx.get(), OSSL_CMP_OPT_TOTAL_TIMEOUT,
                                 3 * settings.messageTimeout) ||
        !OSSL_CMP_CTX_set_certConf_cb(ctx.get(), CheckNewCertificate) ||
        !OSSL_CMP_CTX_set_certConf_cb_arg(ctx.get(), &check) ||
        !OSSL_CMP_CTX_set_transfer_cb(ctx.get(), Transfer) ||
        !OSSL_CMP_CTX_set_transfer_cb_arg(ctx.get(), &exchange)) {
        return Code::kInternal;
    }
    X509 *granted = OSSL_CMP_exec_KUR_ses(ctx.get());
    if (!granted) return ClassifyFailure(ctx.get(), check, exchange);
    // The returned certificate belongs to the context.
    X509_up_ref(granted);
    newCert->reset(granted);
    // The confirmation ran on it; check again in case the server granted
    // implicit confirmation and the callback was never called.
    if (!KeyBelongsToCertificate(newKey, granted) ||
        !OSSL_CMP_validate_cert_path(ctx.get(), trusted, granted)) {
        return Code::kCmpBadNewCert;
    }
    return Code::kNone;
}

bool WriteBytes(const std::string &path, const std::vector<unsigned char> &bytes) {
    return ReplaceLocalFile(path, bytes);
}

}  // namespace

Code RenewCertificate(Runtime &runtime, CertSelect *record) {
    const Selection *selection = runtime.SelectionFor(record);
    if (!selection) return Code::kNotSelected;
    std::string password;
    if (!FieldText(record->password, sizeof record->password, &password)) {
        return Code::kPasswordTooLong;
    }
    struct Wipe {
        std::string &text;
        ~Wipe() { OPENSSL_cleanse(&text[0], text.size()); }
    } wipe{password};

    Settings settings;
    if (!ReadSettings(&settings)) return Code::kCmpNotConfigured;
    OSSL_LIB_CTX *libctx = runtime.LibCtx();
    X509_STORE *trusted = ReadTrustAnchors(libctx, settings.trustedFile);
    if (!trusted) return Code::kCmpTrustUnreadable;
    X509StorePtr trustedOwner(trusted);

    OpenedPair pair;
    Code code = OpenSelectedPair(libctx, *selection, password, &pair);
    if (code != Code::kNone) return code;
    PkeyPtr newKey;
    code = MakeNewKey(libctx, pair.key.get(), settings, &newKey);
    if (code != Code::kNone) return code;

    X509Ptr newCert;
    code = RunKeyUpdate(libctx, settings, trustedOwner.release(), pair, newKey.get(), &newCert);
    if (code != Code::kNone) return code;

    SecretBytes newInfo;
    code = WrapNewKey(newKey.get(), pair.privateKeyInfo, &newInfo);
    if (code != Code::kNone) return code;
    std::vector<unsigned char> newKeyDer;
    code = SealKeyFile(libctx, newInfo, pair.protection, password, &newKeyDer);
    if (code != Code::kNone) return code;
    unsigned char *der = nullptr;
    int derSize = i2d_X509(newCert.get(), &der);
    if (derSize <= 0) return Code::kInternal;
    std::vector<unsigned char> newCertDer(der, der + derSize);
    OPENSSL_free(der);

    // Each write is atomic on its own; the pair is kept whole by putting the
    // old certificate back when the key cannot follow it.
    if (!WriteBytes(pair.certPath, newCertDer)) return Code::kRenewStoreFailed;
    if (!WriteBytes(pair.keyPath, newKeyDer)) {
        return WriteBytes(pair.certPath, pair.certDer) ? Code::kRenewStoreFailed
                                                       : Code::kRenewRestoreFailed;
    }
    if (newCertDer.size() <= sizeof record->certData) {
        std::memcpy(record->certData, newCertDer.data(), newCertDer.size());
        std::memset(record->certData + newCertDer.size(), 0,
                    sizeof record->certData - newCertDer.size());
        record->certDataLen = static_cast<uint32_t>(newCertDer.size());
    }
    return Code::kNone;
}

}  // namespace skc
