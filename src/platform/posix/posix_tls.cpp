// SPDX-License-Identifier: Apache-2.0
// posix_tls.cpp - TLS sessions over the POSIX table's sockets, with
// OpenSSL 3: TLS 1.2 or later, the server's chain checked against the
// installation's CA file or the system's CAs, its name checked by OpenSSL
// (and sent as SNI) when one is set, else its address against the
// certificate's IP subject-alternative names, here.
//
// The session reads and writes the socket through a BIO of its own: send
// with MSG_NOSIGNAL (a closed peer must not raise SIGPIPE in the host, as
// with plain sockets), and a wait that ran out under the socket's time
// limit noted, so it is reported as kSocketTimedOut.  OpenSSL's error queue
// is emptied after every call: the toolkit uses OpenSSL in the same thread.
#include "posix_tls.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <memory>
#include <new>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace tav {

class TlsSession {
  public:
    explicit TlsSession(int descriptor) : fd(descriptor) {}
    ~TlsSession() {
        if (ssl) SSL_free(ssl);  // frees the BIO too
        if (ctx) SSL_CTX_free(ctx);
    }
    TlsSession(const TlsSession &) = delete;
    TlsSession &operator=(const TlsSession &) = delete;

    int fd;
    SSL_CTX *ctx = nullptr;
    SSL *ssl = nullptr;
    bool timedOut = false;  // the last socket wait ran out of time
    bool replied = false;   // application data has arrived
    bool broken = false;    // a call failed: no close_notify at the end
};

namespace {

// Empties OpenSSL's error queue when a call is done with it.
struct ClearErrors {
    ClearErrors() { ERR_clear_error(); }
    ~ClearErrors() { ERR_clear_error(); }
};

TlsSession *SessionOf(BIO *bio) { return static_cast<TlsSession *>(BIO_get_data(bio)); }

int BioWrite(BIO *bio, const char *data, int length) {
    TlsSession *t = SessionOf(bio);
    BIO_clear_retry_flags(bio);
    ssize_t n;
    do {
        n = ::send(t->fd, data, static_cast<size_t>(length), MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) t->timedOut = true;
        return -1;
    }
    return static_cast<int>(n);
}

int BioRead(BIO *bio, char *data, int length) {
    TlsSession *t = SessionOf(bio);
    BIO_clear_retry_flags(bio);
    ssize_t n;
    do {
        n = ::recv(t->fd, data, static_cast<size_t>(length), 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) t->timedOut = true;
        return -1;
    }
    return static_cast<int>(n);
}

long BioCtrl(BIO *, int command, long, void *) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

int BioCreate(BIO *bio) {
    BIO_set_init(bio, 1);
    return 1;
}

// Made at the first session and kept until TlsProcessEnd.
BIO_METHOD *g_socketMethod = nullptr;

const BIO_METHOD *SocketBioMethod() {
    if (g_socketMethod) return g_socketMethod;
    BIO_METHOD *m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tav socket");
    if (m && (BIO_meth_set_write(m, BioWrite) != 1 || BIO_meth_set_read(m, BioRead) != 1 ||
              BIO_meth_set_ctrl(m, BioCtrl) != 1 || BIO_meth_set_create(m, BioCreate) != 1)) {
        BIO_meth_free(m);
        m = nullptr;
    }
    g_socketMethod = m;
    return m;
}

// An encrypted key file is refused rather than asked for on the terminal.
int NoPassword(char *, int, int, void *) { return 0; }

void Say(char *reason, size_t size, const char *format, const char *detail = "") {
    if (size == 0) return;
    snprintf(reason, size, format, detail);
}

// OpenSSL's reason for the last failure, or what stands in for one.
const char *LastError(const char *otherwise) {
    unsigned long e = ERR_peek_last_error();
    const char *text = e ? ERR_reason_error_string(e) : nullptr;
    return text ? text : otherwise;
}

bool CertificateNamesAddress(X509 *cert, uint32_t address) {
    auto *names = static_cast<GENERAL_NAMES *>(
        X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    if (!names) return false;
    bool found = false;
    for (int i = 0; i < sk_GENERAL_NAME_num(names) && !found; ++i) {
        const GENERAL_NAME *name = sk_GENERAL_NAME_value(names, i);
        if (name->type != GEN_IPADD) continue;
        const ASN1_OCTET_STRING *ip = name->d.iPAddress;
        found = ASN1_STRING_length(ip) == 4 && memcmp(ASN1_STRING_get0_data(ip), &address, 4) == 0;
    }
    GENERAL_NAMES_free(names);
    return found;
}

// A failed SSL_read or SSL_write as a socket result.
int Failure(TlsSession *t, int rc) {
    int error = SSL_get_error(t->ssl, rc);
    if (error == SSL_ERROR_ZERO_RETURN) return 0;  // the peer's close_notify
    t->broken = true;
    if (t->timedOut) return kSocketTimedOut;
    // Before any reply, a fatal alert or a dropped connection is the
    // server turning the client down (TLS 1.3 tells a refused client
    // certificate only now).
    return t->replied ? -1 : kSocketRefused;
}

}  // namespace

TlsSession *TlsSessionStart(int fd, const TlsParameters &p, char *reason, size_t size) {
    ClearErrors errors;
    std::unique_ptr<TlsSession> t(new (std::nothrow) TlsSession(fd));
    if (!t) {
        Say(reason, size, "no memory for the session");
        return nullptr;
    }
    const BIO_METHOD *method = SocketBioMethod();
    t->ctx = method ? SSL_CTX_new(TLS_client_method()) : nullptr;
    if (!t->ctx || SSL_CTX_set_min_proto_version(t->ctx, TLS1_2_VERSION) != 1) {
        Say(reason, size, "OpenSSL cannot be set up: %s", LastError("no reason given"));
        return nullptr;
    }
    SSL_CTX_set_verify(t->ctx, SSL_VERIFY_PEER, nullptr);
    if (*p.caFile) {
        if (SSL_CTX_load_verify_locations(t->ctx, p.caFile, nullptr) != 1) {
            Say(reason, size, "the CA file %s holds no readable PEM certificates", p.caFile);
            return nullptr;
        }
    } else if (SSL_CTX_set_default_verify_paths(t->ctx) != 1) {
        Say(reason, size, "the system's trusted CAs cannot be loaded: %s", LastError("unknown"));
        return nullptr;
    }
    if (*p.clientCert) {
        SSL_CTX_set_default_passwd_cb(t->ctx, NoPassword);
        if (SSL_CTX_use_certificate_chain_file(t->ctx, p.clientCert) != 1) {
            Say(reason, size, "the client certificate file %s cannot be read", p.clientCert);
            return nullptr;
        }
        if (SSL_CTX_use_PrivateKey_file(t->ctx, p.clientKey, SSL_FILETYPE_PEM) != 1) {
            Say(reason, size,
                "the client key file %s cannot be read, is encrypted, or does not belong to "
                "the client certificate",
                p.clientKey);
            return nullptr;
        }
        if (SSL_CTX_check_private_key(t->ctx) != 1) {
            Say(reason, size, "the client key does not belong to the client certificate");
            return nullptr;
        }
    }
    t->ssl = SSL_new(t->ctx);
    BIO *bio = t->ssl ? BIO_new(method) : nullptr;
    if (!bio) {
        Say(reason, size, "OpenSSL cannot make a session: %s", LastError("no memory"));
        return nullptr;
    }
    BIO_set_data(bio, t.get());
    SSL_set_bio(t->ssl, bio, bio);
    if (*p.serverName) {
        X509_VERIFY_PARAM *check = SSL_get0_param(t->ssl);
        X509_VERIFY_PARAM_set_hostflags(check, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        if (SSL_set_tlsext_host_name(t->ssl, p.serverName) != 1 ||
            X509_VERIFY_PARAM_set1_host(check, p.serverName, 0) != 1) {
            Say(reason, size, "the server name cannot be used: %s", LastError("unknown"));
            return nullptr;
        }
    }

    if (SSL_connect(t->ssl) != 1) {
        long verified = SSL_get_verify_result(t->ssl);
        if (t->timedOut) {
            Say(reason, size, "the handshake ran out of time");
        } else if (verified != X509_V_OK) {
            Say(reason, size, "the server's certificate is not accepted: %s",
                X509_verify_cert_error_string(verified));
        } else {
            Say(reason, size, "the handshake failed: %s",
                LastError("the server closed the connection"));
        }
        t->broken = true;
        return nullptr;
    }
    if (!*p.serverName) {
        X509 *cert = SSL_get0_peer_certificate(t->ssl);
        if (!cert || !CertificateNamesAddress(cert, p.address)) {
            Say(reason, size,
                "the server's certificate does not name its address as an IP "
                "subject-alternative name (set the server name to check a host name)");
            return nullptr;
        }
    }
    return t.release();
}

int TlsSessionSend(TlsSession *t, const void *bytes, int count) {
    if (count < 0) return -1;
    if (count == 0) return 0;
    ClearErrors errors;
    t->timedOut = false;
    int n = SSL_write(t->ssl, bytes, count);
    return n > 0 ? n : Failure(t, n);
}

int TlsSessionRecv(TlsSession *t, void *area, int count) {
    if (count < 0) return -1;
    if (count == 0) return 0;
    ClearErrors errors;
    t->timedOut = false;
    int n = SSL_read(t->ssl, area, count);
    if (n > 0) {
        t->replied = true;
        return n;
    }
    return Failure(t, n);
}

void TlsSessionEnd(TlsSession *t) {
    if (!t) return;
    {
        ClearErrors errors;
        // One close_notify, not a wait for the server's.
        if (!t->broken && SSL_is_init_finished(t->ssl)) SSL_shutdown(t->ssl);
    }
    delete t;
}

void TlsSessionDrop(TlsSession *t) { delete t; }

void TlsProcessEnd() {
    BIO_meth_free(g_socketMethod);
    g_socketMethod = nullptr;
}

}  // namespace tav
