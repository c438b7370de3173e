// SPDX-License-Identifier: Apache-2.0
// OpenSSL behind TlsContext and TlsChannel.
#include "net/tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>

#include <mutex>
#include <new>

namespace tav::net {

struct TlsContext::Impl {
  SSL_CTX* ctx = nullptr;
  std::string server_name;  // a client's: sent as SNI
  // A client's: the last session the server handed out, offered by the
  // next channel so that it resumes.
  std::mutex mutex;
  SSL_SESSION* last = nullptr;
  ~Impl() {
    if (last) SSL_SESSION_free(last);
    if (ctx) SSL_CTX_free(ctx);
  }
};

namespace {

// The reasons OpenSSL queued, oldest first, then cleared.
std::string drain_errors(const char* what) {
  std::string out = what;
  unsigned long e;
  bool first = true;
  while ((e = ERR_get_error()) != 0) {
    char text[256];
    ERR_error_string_n(e, text, sizeof text);
    out += first ? ": " : "; ";
    out += text;
    first = false;
  }
  return out;
}

std::string name_text(X509_NAME* name) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (!bio) throw std::bad_alloc();
  X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, n > 0 ? static_cast<std::size_t>(n) : 0);
  BIO_free(bio);
  return out;
}

std::string time_text(const ASN1_TIME* t) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (!bio) throw std::bad_alloc();
  ASN1_TIME_print(bio, t);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, n > 0 ? static_cast<std::size_t>(n) : 0);
  BIO_free(bio);
  return out;
}

// The subject, or the first DNS or e-mail name when the subject is empty.
std::string identity_of(X509* cert) {
  std::string subject = name_text(X509_get_subject_name(cert));
  if (!subject.empty()) return subject;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  std::string out;
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names) && out.empty(); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
    if (g->type == GEN_DNS || g->type == GEN_EMAIL) {
      const ASN1_IA5STRING* s = g->type == GEN_DNS ? g->d.dNSName : g->d.rfc822Name;
      out.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                 static_cast<std::size_t>(ASN1_STRING_length(s)));
    }
  }
  GENERAL_NAMES_free(names);
  return out;
}

// The socket under a channel: send with MSG_NOSIGNAL, so that a peer gone
// away never raises SIGPIPE in a process that has not ignored it (a test,
// a program that embeds the server); recv for the reads.
int socket_fd(BIO* bio) { return static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio))); }

int socket_write(BIO* bio, const char* data, int size) {
  BIO_clear_retry_flags(bio);
  const ssize_t n = ::send(socket_fd(bio), data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
  if (n >= 0) return static_cast<int>(n);
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_write(bio);
  return -1;
}

int socket_read(BIO* bio, char* data, int size) {
  BIO_clear_retry_flags(bio);
  const ssize_t n = ::recv(socket_fd(bio), data, static_cast<std::size_t>(size), 0);
  if (n >= 0) return static_cast<int>(n);
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_read(bio);
  return -1;
}

long socket_ctrl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

const BIO_METHOD* socket_method() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "tav socket");
    if (m) {
      BIO_meth_set_write(m, socket_write);
      BIO_meth_set_read(m, socket_read);
      BIO_meth_set_ctrl(m, socket_ctrl);
      BIO_meth_set_create(m, [](BIO* b) {
        BIO_set_init(b, 1);
        return 1;
      });
    }
    return m;
  }();
  return method;
}

SSL_CTX* new_context(const SSL_METHOD* method, std::string& error) {
  SSL_CTX* ctx = SSL_CTX_new(method);
  if (!ctx) {
    error = drain_errors("TLS context");
    return nullptr;
  }
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
  // A reply may go out a record at a time (the socket takes what it can),
  // and the rest is offered again from wherever it then lies.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
  // Records are read with as much as the socket holds in one receive,
  // rather than a receive for each record's header and another for its body.
  SSL_CTX_set_read_ahead(ctx, 1);
  // No renegotiation: nothing in the protocol needs it, and a client could
  // make the server pay for handshakes inside one connection.
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  return ctx;
}

}  // namespace

TlsContext::TlsContext(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TlsContext::~TlsContext() = default;

std::shared_ptr<const TlsContext> TlsContext::server(const TlsServerFiles& files, std::string& error) {
  ERR_clear_error();
  auto impl = std::make_unique<Impl>();
  impl->ctx = new_context(TLS_server_method(), error);
  if (!impl->ctx) return nullptr;
  SSL_CTX* ctx = impl->ctx;
  if (SSL_CTX_use_certificate_chain_file(ctx, files.cert.c_str()) != 1) {
    error = drain_errors(("certificate " + files.cert).c_str());
    return nullptr;
  }
  // An encrypted key is refused rather than asked for on a terminal.
  SSL_CTX_set_default_passwd_cb(ctx, [](char*, int, int, void*) { return 0; });
  if (SSL_CTX_use_PrivateKey_file(ctx, files.key.c_str(), SSL_FILETYPE_PEM) != 1) {
    error = drain_errors(("key " + files.key).c_str());
    return nullptr;
  }
  if (SSL_CTX_check_private_key(ctx) != 1) {
    error = drain_errors(("key " + files.key + " is not the certificate's").c_str());
    return nullptr;
  }
  if (!files.client_ca.empty()) {
    if (SSL_CTX_load_verify_locations(ctx, files.client_ca.c_str(), nullptr) != 1) {
      error = drain_errors(("client CAs " + files.client_ca).c_str());
      return nullptr;
    }
    STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(files.client_ca.c_str());
    if (names) SSL_CTX_set_client_CA_list(ctx, names);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  }
  // Resumption: sessions are cached by ID (TLS 1.2) and handed out as
  // tickets (both versions), so that a host that reconnects skips the
  // key exchange and the certificate. The context ID keeps sessions of
  // another context (a server with other settings) from resuming here.
  static const unsigned char kSessionContext[] = "tav-server";
  SSL_CTX_set_session_id_context(ctx, kSessionContext, sizeof kSessionContext - 1);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_SERVER);
  SSL_CTX_sess_set_cache_size(ctx, 20000);
  SSL_CTX_set_timeout(ctx, 2 * 3600);
  SSL_CTX_set_num_tickets(ctx, 1);

  X509* leaf = SSL_CTX_get0_certificate(ctx);
  auto made = std::shared_ptr<TlsContext>(new TlsContext(std::move(impl)));
  if (leaf)
    made->summary_ = "subject=\"" + name_text(X509_get_subject_name(leaf)) + "\" expires=\"" +
                     time_text(X509_get0_notAfter(leaf)) + "\"";
  if (!files.client_ca.empty()) made->summary_ += " client certificates required";
  return made;
}

std::shared_ptr<const TlsContext> TlsContext::client(const TlsClientOptions& options, std::string& error) {
  ERR_clear_error();
  auto impl = std::make_unique<Impl>();
  impl->ctx = new_context(TLS_client_method(), error);
  if (!impl->ctx) return nullptr;
  SSL_CTX* ctx = impl->ctx;
  const bool loaded = options.ca_file.empty()
                          ? SSL_CTX_set_default_verify_paths(ctx) == 1
                          : SSL_CTX_load_verify_locations(ctx, options.ca_file.c_str(), nullptr) == 1;
  if (!loaded) {
    error =
        drain_errors(("CAs " + (options.ca_file.empty() ? std::string("(the system's)") : options.ca_file)).c_str());
    return nullptr;
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
  const bool named = options.server_name.empty()
                         ? X509_VERIFY_PARAM_set1_ip_asc(param, options.address.c_str()) == 1
                         : X509_VERIFY_PARAM_set1_host(param, options.server_name.c_str(), 0) == 1;
  if (!named) {
    error = "'" + (options.server_name.empty() ? options.address : options.server_name) +
            "' cannot be checked against a certificate";
    return nullptr;
  }
  if (!options.cert.empty() || !options.key.empty()) {
    SSL_CTX_set_default_passwd_cb(ctx, [](char*, int, int, void*) { return 0; });
    if (SSL_CTX_use_certificate_chain_file(ctx, options.cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, options.key.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(ctx) != 1) {
      error = drain_errors(("client certificate " + options.cert).c_str());
      return nullptr;
    }
  }
  impl->server_name = options.server_name;
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_set_app_data(ctx, impl.get());
  SSL_CTX_sess_set_new_cb(ctx, [](SSL* ssl, SSL_SESSION* session) {
    auto* self = static_cast<Impl*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
    std::lock_guard<std::mutex> lock(self->mutex);
    if (self->last) SSL_SESSION_free(self->last);
    self->last = session;
    return 1;  // kept: the reference is ours now
  });
  auto made = std::shared_ptr<TlsContext>(new TlsContext(std::move(impl)));
  made->summary_ = options.server_name.empty() ? options.address : options.server_name;
  return made;
}

TlsChannel::TlsChannel(std::shared_ptr<const TlsContext> context, int fd, bool server)
    : context_(std::move(context)), server_(server) {
  SSL* ssl = SSL_new(context_->impl_->ctx);
  if (!ssl) throw std::bad_alloc();
  ssl_ = ssl;
  BIO* bio = socket_method() ? BIO_new(socket_method()) : nullptr;
  if (!bio) {
    SSL_free(ssl);
    ssl_ = nullptr;
    throw std::bad_alloc();
  }
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(fd)));
  SSL_set_bio(ssl, bio, bio);
  if (server) SSL_set_accept_state(ssl);
  else {
    SSL_set_connect_state(ssl);
    {
      TlsContext::Impl& impl = *context_->impl_;
      std::lock_guard<std::mutex> lock(impl.mutex);
      if (impl.last) SSL_set_session(ssl, impl.last);
    }
    const std::string& name = context_->impl_->server_name;
    if (!name.empty() && SSL_set_tlsext_host_name(ssl, name.c_str()) != 1) {
      SSL_free(ssl);
      ssl_ = nullptr;
      throw std::bad_alloc();
    }
  }
}

TlsChannel::~TlsChannel() {
  if (ssl_) SSL_free(static_cast<SSL*>(ssl_));
}

TlsChannel::Status TlsChannel::result(int ret, const char* what) {
  SSL* ssl = static_cast<SSL*>(ssl_);
  switch (SSL_get_error(ssl, ret)) {
    case SSL_ERROR_WANT_READ: return Status::WantRead;
    case SSL_ERROR_WANT_WRITE: return Status::WantWrite;
    case SSL_ERROR_ZERO_RETURN: return Status::Closed;
    case SSL_ERROR_SYSCALL:
      if (!ERR_peek_error()) {
        failure_ = std::string(what) + ": connection closed";
        kind_ = "closed";
        break;
      }
      [[fallthrough]];
    default: {
      const unsigned long first = ERR_peek_error();
      const int reason = ERR_GET_REASON(first);
      failure_ = drain_errors(what);
      const long verify = SSL_get_verify_result(ssl);
      if (verify != X509_V_OK) failure_ += std::string(" (") + X509_verify_cert_error_string(verify) + ")";
      if (reason == SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE) kind_ = "no-client-certificate";
      else if (verify != X509_V_OK || reason == SSL_R_CERTIFICATE_VERIFY_FAILED) kind_ = "bad-certificate";
      else if (reason == SSL_R_UNSUPPORTED_PROTOCOL || reason == SSL_R_WRONG_VERSION_NUMBER ||
               reason == SSL_R_HTTP_REQUEST || reason == SSL_R_UNKNOWN_PROTOCOL || reason == SSL_R_NO_SHARED_CIPHER ||
               reason == SSL_R_VERSION_TOO_LOW)
        kind_ = "protocol";
      else kind_ = "failed";
      break;
    }
  }
  ERR_clear_error();
  shut_ = true;  // no close_notify after a fatal error
  return Status::Failed;
}

TlsChannel::Status TlsChannel::handshake() {
  SSL* ssl = static_cast<SSL*>(ssl_);
  ERR_clear_error();
  const int ret = SSL_do_handshake(ssl);
  if (ret != 1) return result(ret, "handshake");
  if (X509* peer = SSL_get1_peer_certificate(ssl)) {
    try {
      peer_subject_ = identity_of(peer);
    } catch (...) {
      X509_free(peer);
      throw;
    }
    X509_free(peer);
  }
  return Status::Done;
}

TlsChannel::Status TlsChannel::read(void* data, std::size_t size, std::size_t& got) {
  got = 0;
  ERR_clear_error();
  const int ret = SSL_read_ex(static_cast<SSL*>(ssl_), data, size, &got);
  if (ret == 1) return Status::Done;
  return result(ret, "read");
}

TlsChannel::Status TlsChannel::write(const void* data, std::size_t size, std::size_t& put) {
  put = 0;
  ERR_clear_error();
  const int ret = SSL_write_ex(static_cast<SSL*>(ssl_), data, size, &put);
  if (ret == 1) return Status::Done;
  return result(ret, "write");
}

void TlsChannel::close_notify() noexcept {
  if (shut_) return;
  shut_ = true;
  SSL* ssl = static_cast<SSL*>(ssl_);
  // Only after a finished handshake, and at most what the socket takes at
  // once: a peer that does not read gets no more of our time.
  if (SSL_is_init_finished(ssl)) SSL_shutdown(ssl);
  ERR_clear_error();
}

bool TlsChannel::resumed() const { return SSL_session_reused(static_cast<SSL*>(ssl_)) == 1; }

const char* TlsChannel::version() const { return SSL_get_version(static_cast<SSL*>(ssl_)); }

}  // namespace tav::net
