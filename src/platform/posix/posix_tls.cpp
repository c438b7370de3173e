// SPDX-License-Identifier: Apache-2.0
// posix_tls.cpp - TLS sessions over the POSIX table's sockets, with
// OpenSSL 3: TLS 1.2 or later, the server's chain checked against the
// installation's CA file or the system's CAs, its name checked by OpenSSL
// (and sent as SNI) when one is set, else its address against the
// certificate's IP subject-alternative names, here.
//
// A reconnecting host resumes its last session with the same server
// instead of a full handshake: the last session (a TLS 1.3 ticket arrives
// after the handshake, at the first read) of each server, by address,
// port, name and the trust and client credentials it was checked with, is
// kept in a small cache shared by all connections (guarded by a lock, at
// most kMaxCachedSessions, each only until it expires), and only once the
// connection it came from passed every check.
//
// A refused certificate is explained: its subject and issuer, the name or
// address it had to carry, and OpenSSL's reason for refusing the chain.
//
// The session reads and writes the socket through a BIO of its own: send
// with MSG_NOSIGNAL (a closed peer must not raise SIGPIPE in the host, as
// with plain sockets), and a wait that ran out under the socket's time
// limit noted, so it is reported as kSocketTimedOut.  OpenSSL's error queue
// is emptied after every call: the toolkit uses OpenSSL in the same thread.
#include "posix_tls.h"

#include <arpa/inet.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <time.h>

#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <tuple>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace tav {

namespace {

// What a session was made and checked with: a session is resumed only
// with a server of the same address, port and name, by a client that
// trusts the same CAs and shows the same certificate.
struct SessionKey {
    uint32_t address = 0;
    uint16_t port = 0;
    std::string serverName, caFile, clientCert, clientKey;

    bool operator<(const SessionKey &o) const {
        return std::tie(address, port, serverName, caFile, clientCert, clientKey) <
               std::tie(o.address, o.port, o.serverName, o.caFile, o.clientCert, o.clientKey);
    }
};

// The servers whose last session is kept; a host talks to one or two.
constexpr size_t kMaxCachedSessions = 32;

// The last session of each server, for the next connection to resume.
class SessionCache {
  public:
    // A new reference to the server's session, or null (none, or expired).
    SSL_SESSION *Find(const SessionKey &key) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = entries_.find(key);
        if (it == entries_.end()) return nullptr;
        SSL_SESSION *session = it->second.session;
        time_t now = time(nullptr);
        if (!SSL_SESSION_is_resumable(session) ||
            now >= static_cast<time_t>(SSL_SESSION_get_time(session) +
                                       SSL_SESSION_get_timeout(session))) {
            SSL_SESSION_free(session);
            entries_.erase(it);
            return nullptr;
        }
        SSL_SESSION_up_ref(session);
        return session;
    }
    // Takes the reference; the oldest entry makes room when full.
    void Keep(const SessionKey &key, SSL_SESSION *session) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = entries_.find(key);
        if (it != entries_.end()) {
            SSL_SESSION_free(it->second.session);
            it->second = {session, ++stamp_};
            return;
        }
        if (entries_.size() >= kMaxCachedSessions) {
            auto oldest = entries_.begin();
            for (auto e = entries_.begin(); e != entries_.end(); ++e) {
                if (e->second.stamp < oldest->second.stamp) oldest = e;
            }
            SSL_SESSION_free(oldest->second.session);
            entries_.erase(oldest);
        }
        try {
            entries_.emplace(key, Entry{session, ++stamp_});
        } catch (...) {
            SSL_SESSION_free(session);  // not kept: the next connection handshakes in full
        }
    }
    void Forget(const SessionKey &key) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = entries_.find(key);
        if (it == entries_.end()) return;
        SSL_SESSION_free(it->second.session);
        entries_.erase(it);
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto &e : entries_) SSL_SESSION_free(e.second.session);
        entries_.clear();
    }

  private:
    struct Entry {
        SSL_SESSION *session;
        unsigned long long stamp;
    };
    std::mutex mutex_;
    std::map<SessionKey, Entry> entries_;
    unsigned long long stamp_ = 0;
};

// Emptied by TlsProcessEnd, before OpenSSL's own clean-up.
SessionCache &Cache() {
    static SessionCache cache;
    return cache;
}

}  // namespace

class TlsSession {
  public:
    explicit TlsSession(int descriptor) : fd(descriptor) {}
    ~TlsSession() {
        if (pending) SSL_SESSION_free(pending);
        if (ssl) SSL_free(ssl);  // frees the BIO too
        if (ctx) SSL_CTX_free(ctx);
    }
    TlsSession(const TlsSession &) = delete;
    TlsSession &operator=(const TlsSession &) = delete;

    int fd;
    SSL_CTX *ctx = nullptr;
    SSL *ssl = nullptr;
    SessionKey key;
    // A session the server gave before the connection passed its checks
    // (TLS 1.2 gives it inside the handshake): kept once it has.
    SSL_SESSION *pending = nullptr;
    bool accepted = false;  // every check passed
    bool timedOut = false;  // the last socket wait ran out of time
    bool replied = false;   // application data has arrived
    bool broken = false;    // a call failed: no close_notify at the end
    // The certificate the server showed, as the chain check saw it.
    std::string subject, issuer;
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

// A name as RFC 2253 writes it, in printable ASCII (other bytes and
// control characters escaped), cut to a length a reason can carry.
std::string NameText(const X509_NAME *name) {
    if (!name) return "(none)";
    std::string out;
    BIO *memory = BIO_new(BIO_s_mem());
    if (memory && X509_NAME_print_ex(memory, name, 0, XN_FLAG_RFC2253) >= 0) {
        char *data = nullptr;
        long n = BIO_get_mem_data(memory, &data);
        if (n > 0 && data) out.assign(data, static_cast<size_t>(n));
    }
    BIO_free(memory);
    for (char &c : out) {
        if (c < 0x20 || c > 0x7E) c = '?';
    }
    if (out.size() > 160) out = out.substr(0, 157) + "...";
    return out.empty() ? "(empty)" : out;
}

// Notes the server's certificate when the chain check first sees it.
int NoteCertificate(int preverified, X509_STORE_CTX *store) {
    SSL *ssl = static_cast<SSL *>(
        X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto *t = ssl ? static_cast<TlsSession *>(SSL_get_app_data(ssl)) : nullptr;
    X509 *leaf = X509_STORE_CTX_get0_cert(store);
    if (t && leaf && t->subject.empty()) {
        try {
            t->subject = NameText(X509_get_subject_name(leaf));
            t->issuer = NameText(X509_get_issuer_name(leaf));
        } catch (...) {
            t->subject.clear();
        }
    }
    return preverified;
}

// What the certificate had to name.
std::string Expected(const TlsParameters &p) {
    if (*p.serverName) return std::string("the name ") + p.serverName;
    char text[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &p.address, text, sizeof text);
    return std::string("the address ") + text + " as an IP subject-alternative name";
}

// "...: why (subject S, issued by I; expected E)".
std::string Refusal(const TlsSession &t, const TlsParameters &p, const char *what,
                    const char *why) {
    std::string text = std::string(what) + ": " + why + " (";
    if (!t.subject.empty()) text += "subject " + t.subject + ", issued by " + t.issuer + "; ";
    return text + "expected " + Expected(p) + ")";
}

void SayText(char *reason, size_t size, const std::string &text) {
    if (size == 0) return;
    size_t n = text.size() < size - 1 ? text.size() : size - 1;
    memcpy(reason, text.data(), n);
    reason[n] = '\0';
}

// A session the server gave: kept for the next connection once this one
// passed every check, held until then.  1: the reference is taken.
int NewSession(SSL *ssl, SSL_SESSION *session) {
    auto *t = static_cast<TlsSession *>(SSL_get_app_data(ssl));
    if (!t) return 0;
    if (!t->accepted) {
        if (t->pending) SSL_SESSION_free(t->pending);
        t->pending = session;
        return 1;
    }
    Cache().Keep(t->key, session);
    return 1;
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
    // certificate only now); its session is not offered again.
    if (t->replied) return -1;
    Cache().Forget(t->key);
    return kSocketRefused;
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
    SSL_CTX_set_verify(t->ctx, SSL_VERIFY_PEER, NoteCertificate);
    SSL_CTX_set_session_cache_mode(t->ctx,
                                   SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(t->ctx, NewSession);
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
    SSL_set_app_data(t->ssl, t.get());
    try {
        t->key = {p.address, p.port, p.serverName, p.caFile, p.clientCert, p.clientKey};
    } catch (...) {
        Say(reason, size, "no memory for the session");
        return nullptr;
    }
    if (SSL_SESSION *last = Cache().Find(t->key)) {
        // A session the server no longer takes costs a full handshake, no more.
        SSL_set_session(t->ssl, last);
        SSL_SESSION_free(last);
    }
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
            try {
                SayText(reason, size,
                        Refusal(*t, p, "the server's certificate is not accepted",
                                X509_verify_cert_error_string(verified)));
            } catch (...) {
                Say(reason, size, "the server's certificate is not accepted: %s",
                    X509_verify_cert_error_string(verified));
            }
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
            static const char kWhy[] =
                "it does not name the address as an IP subject-alternative name (set the "
                "server name to check a host name)";
            try {
                if (cert && t->subject.empty()) {
                    t->subject = NameText(X509_get_subject_name(cert));
                    t->issuer = NameText(X509_get_issuer_name(cert));
                }
                SayText(reason, size,
                        Refusal(*t, p, "the server's certificate is not accepted", kWhy));
            } catch (...) {
                Say(reason, size, "the server's certificate is not accepted: %s", kWhy);
            }
            return nullptr;
        }
    }
    t->accepted = true;
    if (t->pending) {
        Cache().Keep(t->key, t->pending);
        t->pending = nullptr;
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
    Cache().Clear();
    BIO_meth_free(g_socketMethod);
    g_socketMethod = nullptr;
}

}  // namespace tav
