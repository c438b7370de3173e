// SPDX-License-Identifier: Apache-2.0
// tls_test_server.cpp - test certificates and a TLS server in a thread.
#include "tls_test_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "fake_platform.h"

namespace tavtest {

namespace {

// Long enough for any machine; a wait this long means the test failed.
constexpr int kGuardSeconds = 30;

struct KeyFree {
    void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
struct CertFree {
    void operator()(X509 *c) const { X509_free(c); }
};
using PKey = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void Check(bool ok, const char *what) {
    if (!ok) throw std::runtime_error(std::string("test certificates: ") + what);
}

void AddExtension(X509 *cert, X509 *issuer, int nid, const char *value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    Check(ext != nullptr, "extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// A certificate for key, signed by issuerKey (issuer null: self-signed),
// valid from `fromDays` to `toDays` days from now.
Cert MakeCertificate(const char *commonName, EVP_PKEY *key, X509 *issuer, EVP_PKEY *issuerKey,
                     bool ca, const char *subjectAltName, long fromDays, long toDays, long serial) {
    Cert cert(X509_new());
    Check(cert != nullptr, "new");
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), fromDays * 86400);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), toDays * 86400);
    X509_set_pubkey(cert.get(), key);
    X509_NAME *name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>(commonName), -1, -1, 0);
    X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
    X509 *signer = issuer ? issuer : cert.get();
    if (ca) {
        AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        AddExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        AddExtension(cert.get(), signer, NID_basic_constraints, "CA:FALSE");
    }
    AddExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
    if (subjectAltName) AddExtension(cert.get(), signer, NID_subject_alt_name, subjectAltName);
    Check(X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256()) > 0, "sign");
    return cert;
}

PKey MakeKey(bool rsa) {
    PKey key(rsa ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256"));
    Check(key != nullptr, "key");
    return key;
}

void WritePem(const std::string &path, X509 *cert) {
    FILE *f = fopen(path.c_str(), "w");
    Check(f != nullptr, "open");
    Check(PEM_write_X509(f, cert) == 1, "write certificate");
    fclose(f);
}

void WritePem(const std::string &path, EVP_PKEY *key) {
    FILE *f = fopen(path.c_str(), "w");
    Check(f != nullptr, "open");
    Check(PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "write key");
    fclose(f);
}

}  // namespace

TestCertificates::TestCertificates(bool rsa) {
    std::string base = std::filesystem::temp_directory_path() / "tav-tls-XXXXXX";
    std::vector<char> templ(base.begin(), base.end());
    templ.push_back('\0');
    Check(mkdtemp(templ.data()) != nullptr, "directory");
    dir_ = templ.data();

    PKey caKey = MakeKey(rsa), otherKey = MakeKey(rsa);
    Cert ca = MakeCertificate("TAV test CA", caKey.get(), nullptr, nullptr, true, nullptr, -1, 30,
                              1);
    Cert other = MakeCertificate("Another CA", otherKey.get(), nullptr, nullptr, true, nullptr, -1,
                                 30, 2);
    WritePem(Path("ca.pem"), ca.get());
    WritePem(Key("ca.pem"), caKey.get());
    WritePem(Path("other-ca.pem"), other.get());

    struct Leaf {
        const char *file;
        const char *commonName;
        bool byOther;
        const char *subjectAltName;
        long fromDays, toDays;
    } leaves[] = {
        {"ip.pem", "127.0.0.1", false, "IP:127.0.0.1", -1, 30},
        // The common name does not count: only the subject-alternative names.
        {"dns.pem", "127.0.0.1", false, "DNS:tav.test", -1, 30},
        {"expired.pem", "127.0.0.1", false, "IP:127.0.0.1", -30, -1},
        {"stranger.pem", "127.0.0.1", true, "IP:127.0.0.1", -1, 30},
        {"client.pem", "workstation", false, nullptr, -1, 30},
        {"other-client.pem", "workstation", true, nullptr, -1, 30},
    };
    long serial = 10;
    for (const Leaf &leaf : leaves) {
        PKey key = MakeKey(rsa);
        Cert cert = MakeCertificate(leaf.commonName, key.get(),
                                    leaf.byOther ? other.get() : ca.get(),
                                    leaf.byOther ? otherKey.get() : caKey.get(), false,
                                    leaf.subjectAltName, leaf.fromDays, leaf.toDays, serial++);
        WritePem(Path(leaf.file), cert.get());
        WritePem(Key(leaf.file), key.get());
    }
}

TestCertificates::~TestCertificates() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

// --- The server ------------------------------------------------------------

namespace {

// The server's side of the wire: pieces, and the cut of the reply.
struct Wire {
    int fd = -1;
    int pieceSize = 0;
    long cutAfter = -1;  // counted from `counting` on
    bool counting = false;
    long sent = 0;
    bool cut = false;
};

bool SendAll(int fd, const char *data, size_t n, int pieceSize) {
    while (n > 0) {
        size_t chunk = pieceSize > 0 && n > static_cast<size_t>(pieceSize)
                           ? static_cast<size_t>(pieceSize)
                           : n;
        ssize_t w = ::send(fd, data, chunk, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        data += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

int WireWrite(BIO *bio, const char *data, int length) {
    Wire *w = static_cast<Wire *>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    if (w->cut) return length;  // swallowed: the client sees nothing more
    size_t n = static_cast<size_t>(length);
    if (w->counting && w->cutAfter >= 0 && w->sent + length > w->cutAfter) {
        n = static_cast<size_t>(w->cutAfter - w->sent);
        w->cut = true;
    }
    if (!SendAll(w->fd, data, n, w->pieceSize)) return -1;
    if (w->counting) w->sent += static_cast<long>(n);
    if (w->cut) ::shutdown(w->fd, SHUT_WR);
    return length;
}

int WireRead(BIO *bio, char *data, int length) {
    Wire *w = static_cast<Wire *>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    ssize_t n;
    do {
        n = ::recv(w->fd, data, static_cast<size_t>(length), 0);
    } while (n < 0 && errno == EINTR);
    return n < 0 ? -1 : static_cast<int>(n);
}

long WireCtrl(BIO *, int command, long, void *) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

int WireCreate(BIO *bio) {
    BIO_set_init(bio, 1);
    return 1;
}

BIO_METHOD *WireMethod() {
    static BIO_METHOD *method = [] {
        BIO_METHOD *m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "test wire");
        BIO_meth_set_write(m, WireWrite);
        BIO_meth_set_read(m, WireRead);
        BIO_meth_set_ctrl(m, WireCtrl);
        BIO_meth_set_create(m, WireCreate);
        return m;
    }();
    return method;
}

int RecordServerName(SSL *ssl, int *, void *arg) {
    const char *name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    if (name) *static_cast<std::string *>(arg) = name;
    return SSL_TLSEXT_ERR_OK;
}

bool ReadAll(SSL *ssl, std::string *out, size_t n) {
    while (n > 0) {
        char buffer[4096];
        int want = n < sizeof buffer ? static_cast<int>(n) : static_cast<int>(sizeof buffer);
        int got = SSL_read(ssl, buffer, want);
        if (got <= 0) return false;
        out->append(buffer, static_cast<size_t>(got));
        n -= static_cast<size_t>(got);
    }
    return true;
}

std::string OpenSslError() {
    unsigned long e = ERR_get_error();
    char text[256] = "no reason";
    if (e) ERR_error_string_n(e, text, sizeof text);
    return text;
}

}  // namespace

TlsServer::TlsServer(TlsServerOptions options) : options_(std::move(options)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 ||
        ::listen(listener_, 4) != 0) {
        throw std::runtime_error("TLS test server: no listener");
    }
    socklen_t len = sizeof sa;
    ::getsockname(listener_, reinterpret_cast<sockaddr *>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] { Run(); });
}

TlsServer::~TlsServer() {
    stop_ = true;
    Join();
    ::close(listener_);
}

void TlsServer::Join() {
    if (thread_.joinable()) thread_.join();
}

void TlsServer::Run() {
    // The context is made once the first client is there, not before: a
    // death test forks its child while this thread runs, and OpenSSL's
    // locks must not be held then.
    SSL_CTX *ctx = nullptr;
    // Waits for the client in slices, so that a test that never connects
    // lets the server end with it.
    int served = 0;
    for (int waited = 0; waited < kGuardSeconds * 20 && served < options_.connections; ++waited) {
        pollfd pfd{listener_, POLLIN, 0};
        if (::poll(&pfd, 1, 50) > 0) {
            int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) break;
            timeval guard{kGuardSeconds, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
            ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &guard, sizeof guard);
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            if (!ctx) {
                ERR_clear_error();
                ctx = MakeContext();
            }
            if (!ctx) {
                ::close(fd);
                break;
            }
            Serve(fd, ctx);
            ::close(fd);
            ++served;
            waited = 0;
            continue;
        }
        if (stop_) break;
    }
    if (ctx) SSL_CTX_free(ctx);
    ERR_clear_error();
}

SSL_CTX *TlsServer::MakeContext() {
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    if (options_.tls12Only) SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    if (SSL_CTX_use_certificate_chain_file(ctx, options_.cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, options_.key.c_str(), SSL_FILETYPE_PEM) != 1) {
        handshakeError_ = "server certificate: " + OpenSslError();
        SSL_CTX_free(ctx);
        return nullptr;
    }
    static const unsigned char kContext[] = "tav test server";
    SSL_CTX_set_session_id_context(ctx, kContext, sizeof kContext - 1);
    if (!options_.clientCa.empty()) {
        SSL_CTX_load_verify_locations(ctx, options_.clientCa.c_str(), nullptr);
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
    SSL_CTX_set_tlsext_servername_callback(ctx, RecordServerName);
    SSL_CTX_set_tlsext_servername_arg(ctx, &serverName_);
    return ctx;
}

void TlsServer::Serve(int fd, SSL_CTX *ctx) {
    ERR_clear_error();

    Wire wire;
    wire.fd = fd;
    wire.pieceSize = options_.pieceSize;
    wire.cutAfter = options_.cutReplyAfter;
    SSL *ssl = SSL_new(ctx);
    BIO *bio = BIO_new(WireMethod());
    BIO_set_data(bio, &wire);
    SSL_set_bio(ssl, bio, bio);

    auto drain = [fd] {
        char buffer[4096];
        while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
        }
    };
    if (SSL_accept(ssl) != 1) {
        handshakeError_ = OpenSslError();
        if (!options_.closeOnHandshakeFailure) drain();
    } else {
        handshakeDone_ = true;
        resumed_.push_back(SSL_session_reused(ssl) == 1);
        versions_.push_back(SSL_get_version(ssl));
        std::string header;
        if (ReadAll(ssl, &header, 4)) {
            received_ += header;
            uint32_t n = (static_cast<uint32_t>(static_cast<unsigned char>(header[0])) << 24) |
                         (static_cast<uint32_t>(static_cast<unsigned char>(header[1])) << 16) |
                         (static_cast<uint32_t>(static_cast<unsigned char>(header[2])) << 8) |
                         static_cast<uint32_t>(static_cast<unsigned char>(header[3]));
            if (n < 65536 && ReadAll(ssl, &received_, n)) {
                wire.counting = true;
                if (options_.oversizeRecord) {
                    std::string record("\x17\x03\x03\xff\xff", 5);
                    record += std::string(64, '\0');
                    SendAll(fd, record.data(), record.size(), 0);
                } else {
                    if (options_.renegotiate) {
                        sessionUpdated_ = SSL_renegotiate(ssl) == 1 && SSL_do_handshake(ssl) == 1 &&
                                          SSL_renegotiate_pending(ssl) == 1;
                    }
                    if (options_.keyUpdate) {
                        sessionUpdated_ = SSL_key_update(ssl, SSL_KEY_UPDATE_REQUESTED) == 1 &&
                                          SSL_do_handshake(ssl) == 1;
                    }
                    if (!options_.piecesOnly) {
                        std::string frame = Frame(options_.replyBody);
                        SSL_write(ssl, frame.data(), 4);
                        SSL_write(ssl, frame.data() + 4, static_cast<int>(frame.size() - 4));
                    }
                    for (const std::string &body : options_.laterReplies) {
                        std::string next;
                        if (!ReadAll(ssl, &next, 4)) break;
                        uint32_t m =
                            (static_cast<uint32_t>(static_cast<unsigned char>(next[0])) << 24) |
                            (static_cast<uint32_t>(static_cast<unsigned char>(next[1])) << 16) |
                            (static_cast<uint32_t>(static_cast<unsigned char>(next[2])) << 8) |
                            static_cast<uint32_t>(static_cast<unsigned char>(next[3]));
                        if (m >= 65536 || !ReadAll(ssl, &next, m)) break;
                        received_ += next;
                        std::string frame = Frame(body);
                        SSL_write(ssl, frame.data(), 4);
                        SSL_write(ssl, frame.data() + 4, static_cast<int>(frame.size() - 4));
                    }
                    for (const std::string &piece : options_.replyPieces) {
                        if (options_.pauseMs > 0) {
                            std::this_thread::sleep_for(
                                std::chrono::milliseconds(options_.pauseMs));
                        }
                        if (!piece.empty()) {
                            SSL_write(ssl, piece.data(), static_cast<int>(piece.size()));
                        }
                    }
                    if (options_.closeAfterReply) {
                        SSL_shutdown(ssl);
                        ::shutdown(fd, SHUT_WR);
                        wire.cut = true;  // nothing more is sent or read in the session
                    }
                }
            }
        }
        // Until the client closes (a renegotiation finishes on the way).
        char buffer[4096];
        while (!wire.cut && SSL_read(ssl, buffer, sizeof buffer) > 0) {
        }
        drain();
    }
    SSL_free(ssl);
    ERR_clear_error();
}

}  // namespace tavtest
