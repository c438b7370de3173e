// SPDX-License-Identifier: Apache-2.0
// win32_tls.cpp - TLS sessions over the Win32 table's sockets, with
// Schannel (secur32) and the certificate functions of crypt32, both parts
// of every Windows: TLS 1.2, the server's chain checked here (manual
// validation) against the installation's CA file or the system's store,
// its name against the certificate's DNS subject-alternative names (and
// sent as SNI) when one is set, else its address against the IP ones.
//
// The credential handle of each client certificate (or of none) is made
// once and kept for the process's life, shared by every connection:
// Schannel keeps its session cache by credential handle and target name,
// so a host that reconnects to the same server name resumes the session
// instead of a full handshake (the chain and the name are still checked
// after it, as after every handshake).  Without a server name there is no
// target name, and every handshake is a full one.
//
// The session reads and writes the socket itself, so each wait is bounded
// by the socket's time limits (SO_RCVTIMEO, SO_SNDTIMEO) as a plain
// exchange is.  Every handle is held by an owner that releases it; no
// exception leaves this file.
#ifndef SECURITY_WIN32
#define SECURITY_WIN32
#endif
#include "win32_tls.h"

#include <winsock2.h>
#include <windows.h>

#include <schannel.h>
#include <security.h>
#include <sspi.h>
#include <wincrypt.h>

#include <stdio.h>
#include <string.h>

#include <memory>
#include <new>
#include <string>
#include <vector>

namespace tav {

namespace {

// Schannel's calls, from secur32.dll loaded at the first secure connection
// (from the system's folder only): a host that never turns TLS on never
// loads it, and under Wine loading it starts Winsock, which would hide
// whether the library's own start at load does.
const SecurityFunctionTableA *g_sspi = nullptr;

bool SspiReady() {
    if (g_sspi) return true;
    char path[MAX_PATH];
    UINT n = GetSystemDirectoryA(path, MAX_PATH);
    static const char kName[] = "\\secur32.dll";
    if (n == 0 || n + sizeof kName > MAX_PATH) return false;
    memcpy(path + n, kName, sizeof kName);
    HMODULE module = LoadLibraryA(path);  // kept for the process's life
    if (!module) return false;
    auto init = reinterpret_cast<INIT_SECURITY_INTERFACE_A>(
        reinterpret_cast<void (*)()>(GetProcAddress(module, "InitSecurityInterfaceA")));
    const SecurityFunctionTableA *table = init ? init() : nullptr;
    if (!table || !table->AcquireCredentialsHandleA || !table->InitializeSecurityContextA ||
        !table->EncryptMessage || !table->DecryptMessage || !table->ApplyControlToken ||
        !table->QueryContextAttributesA || !table->FreeContextBuffer ||
        !table->DeleteSecurityContext || !table->FreeCredentialHandle) {
        return false;
    }
    g_sspi = table;
    return true;
}

// --- Owners of the handles ------------------------------------------------

// A credential handle, shared by the sessions made with it and by the
// cache of them, which keeps it until the process ends: it is never
// released under the loader lock at unload.
class Credentials {
  public:
    Credentials() = default;
    ~Credentials() {
        if (valid) g_sspi->FreeCredentialHandle(&handle);
    }
    Credentials(const Credentials &) = delete;
    Credentials &operator=(const Credentials &) = delete;
    CredHandle handle{};
    bool valid = false;
};

// At most this many client certificates' handles are kept (none counts as
// one); a host uses one.  Beyond them a handle serves its connection only.
constexpr size_t kMaxKeptCredentials = 8;

struct KeptCredentials {
    std::string clientCert;  // the thumbprint as set, "" for none
    std::shared_ptr<Credentials> credentials;
};

// A lock of XP's own means (no SRW lock, no InitOnce): hosts call from one
// thread at a time, so it is only ever held briefly.
class SpinLock {
  public:
    explicit SpinLock(volatile LONG &word) : word_(word) {
        while (InterlockedCompareExchange(&word_, 1, 0) != 0) Sleep(0);
    }
    ~SpinLock() { InterlockedExchange(&word_, 0); }
    SpinLock(const SpinLock &) = delete;
    SpinLock &operator=(const SpinLock &) = delete;

  private:
    volatile LONG &word_;
};

volatile LONG g_keptLock = 0;

// Never destroyed (see Credentials).
std::vector<KeptCredentials> &Kept() {
    static auto *kept = new std::vector<KeptCredentials>();
    return *kept;
}

class SecurityContext {
  public:
    SecurityContext() = default;
    ~SecurityContext() {
        if (valid) g_sspi->DeleteSecurityContext(&handle);
    }
    SecurityContext(const SecurityContext &) = delete;
    SecurityContext &operator=(const SecurityContext &) = delete;
    CtxtHandle handle{};
    bool valid = false;
};

struct CertFree {
    void operator()(const CERT_CONTEXT *c) const { CertFreeCertificateContext(c); }
};
using Cert = std::unique_ptr<const CERT_CONTEXT, CertFree>;

struct StoreClose {
    void operator()(void *store) const { CertCloseStore(store, 0); }
};
using Store = std::unique_ptr<void, StoreClose>;

struct EngineFree {
    void operator()(void *engine) const { CertFreeCertificateChainEngine(engine); }
};
using Engine = std::unique_ptr<void, EngineFree>;

struct ChainFree {
    void operator()(const CERT_CHAIN_CONTEXT *c) const { CertFreeCertificateChain(c); }
};
using Chain = std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainFree>;

struct ContextBufferFree {
    void operator()(void *p) const { g_sspi->FreeContextBuffer(p); }
};
using ContextBuffer = std::unique_ptr<void, ContextBufferFree>;

struct LocalMemoryFree {
    void operator()(void *p) const { LocalFree(p); }
};

struct FileClose {
    void operator()(void *h) const { CloseHandle(h); }
};

// The largest TLS record body (2^14 bytes of plaintext, 2048 of
// expansion); room for one with its header, and the start of the next.
constexpr size_t kMaxRecord = 16384 + 2048;
constexpr size_t kIncomingRoom = 2 * (5 + kMaxRecord);
// CERT_CHAIN_ENGINE_CONFIG up to hExclusiveTrustedPeople (Windows 7).
constexpr DWORD kEngineConfigSize = 48;
// The largest CA file read.
constexpr DWORD kMaxCaFile = 4u << 20;

constexpr DWORD kRequest = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT |
                           ISC_REQ_CONFIDENTIALITY | ISC_REQ_EXTENDED_ERROR |
                           ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM;

void Say(char *reason, size_t size, const std::string &text) {
    if (size == 0) return;
    size_t n = text.size() < size - 1 ? text.size() : size - 1;
    memcpy(reason, text.data(), n);
    reason[n] = '\0';
}

std::string Hex(unsigned long value) {
    char text[16];
    snprintf(text, sizeof text, "0x%08lx", value);
    return text;
}

}  // namespace

class SchannelSession {
  public:
    explicit SchannelSession(SOCKET s) : sock(s) {}
    SchannelSession(const SchannelSession &) = delete;
    SchannelSession &operator=(const SchannelSession &) = delete;

    SOCKET sock;
    std::string target;  // the server name, "" when none
    DWORD request = kRequest;
    // Released after the context (declared first), when no other session
    // and no longer the cache holds it.
    std::shared_ptr<Credentials> credentials;
    SecurityContext context;
    SecPkgContext_StreamSizes sizes{};
    std::vector<char> incoming;  // received, not yet decrypted
    size_t incomingUsed = 0;
    std::vector<char> outgoing;  // one record being encrypted
    std::vector<char> plain;     // decrypted, not yet handed out
    size_t plainAt = 0;
    bool timedOut = false;  // the last socket wait ran out of time
    bool ended = false;     // the peer closed the connection (no close_notify)
    bool oversize = false;  // the peer announced a record longer than any may be
    bool replied = false;   // application data has arrived
    bool broken = false;    // a call failed: no close_notify at the end
    bool closed = false;    // the peer's close_notify arrived
    bool alerted = false;   // the last record was an alert that ended nothing
};

namespace {

// --- The socket under the session -------------------------------------------

bool SendAll(SchannelSession &t, const char *data, size_t n) {
    while (n > 0) {
        int chunk = n > 0x10000 ? 0x10000 : static_cast<int>(n);
        int sent = send(t.sock, data, chunk, 0);
        if (sent == SOCKET_ERROR) {
            if (WSAGetLastError() == WSAETIMEDOUT) t.timedOut = true;
            return false;
        }
        data += sent;
        n -= static_cast<size_t>(sent);
    }
    return true;
}

// Appends what the socket has to the encrypted bytes: false when the
// peer closed, the wait ran out or the buffer is full.
bool ReceiveMore(SchannelSession &t) {
    // A record that announces more than any may hold is refused at once,
    // not waited for.
    if (t.incomingUsed >= 5) {
        size_t length = (static_cast<size_t>(static_cast<unsigned char>(t.incoming[3])) << 8) |
                        static_cast<unsigned char>(t.incoming[4]);
        if (length > kMaxRecord) {
            t.oversize = true;
            return false;
        }
    }
    size_t room = t.incoming.size() - t.incomingUsed;
    if (room == 0) return false;
    int want = room > 0x10000 ? 0x10000 : static_cast<int>(room);
    int n = recv(t.sock, t.incoming.data() + t.incomingUsed, want, 0);
    if (n == SOCKET_ERROR) {
        if (WSAGetLastError() == WSAETIMEDOUT) t.timedOut = true;
        return false;
    }
    if (n == 0) {
        t.ended = true;
        return false;
    }
    t.incomingUsed += static_cast<size_t>(n);
    return true;
}

// Keeps only the `extra` bytes at the end of what was received.
void KeepExtra(SchannelSession &t, const SecBuffer &extra) {
    size_t keep = extra.BufferType == SECBUFFER_EXTRA ? extra.cbBuffer : 0;
    if (keep > t.incomingUsed) keep = 0;
    if (keep) memmove(t.incoming.data(), t.incoming.data() + t.incomingUsed - keep, keep);
    t.incomingUsed = keep;
}

// A status that stands for "the socket failed" in Negotiate.
constexpr SECURITY_STATUS kSocketFailed = static_cast<SECURITY_STATUS>(0x8009FFFF);

// The handshake, from its first message (start) or from a renegotiation
// request whose bytes are already in incoming: SEC_E_OK when done.
SECURITY_STATUS Negotiate(SchannelSession &t, bool start) {
    SEC_CHAR *target = t.target.empty() ? nullptr : const_cast<SEC_CHAR *>(t.target.c_str());
    bool read = false;
    for (;;) {
        if (read && !ReceiveMore(t)) return kSocketFailed;
        SecBuffer in[2] = {
            {static_cast<unsigned long>(t.incomingUsed), SECBUFFER_TOKEN, t.incoming.data()},
            {0, SECBUFFER_EMPTY, nullptr},
        };
        SecBuffer out[1] = {{0, SECBUFFER_TOKEN, nullptr}};
        SecBufferDesc inDesc = {SECBUFFER_VERSION, 2, in};
        SecBufferDesc outDesc = {SECBUFFER_VERSION, 1, out};
        ULONG attributes = 0;
        SECURITY_STATUS status;
        if (start) {
            status = g_sspi->InitializeSecurityContextA(
                &t.credentials->handle, nullptr, target, t.request, 0, 0, nullptr, 0,
                &t.context.handle, &outDesc, &attributes, nullptr);
            if (status == SEC_I_CONTINUE_NEEDED || status == SEC_E_OK) t.context.valid = true;
            start = false;
        } else {
            status = g_sspi->InitializeSecurityContextA(&t.credentials->handle, &t.context.handle,
                                                        target, t.request, 0, 0, &inDesc, 0,
                                                        nullptr, &outDesc, &attributes, nullptr);
        }
        ContextBuffer token(out[0].pvBuffer);
        // The next message, or the alert that tells the server why not.
        if (out[0].cbBuffer && out[0].pvBuffer &&
            (status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED ||
             (FAILED(status) && (attributes & ISC_RET_EXTENDED_ERROR)))) {
            if (!SendAll(t, static_cast<const char *>(out[0].pvBuffer), out[0].cbBuffer) &&
                !FAILED(status)) {
                return kSocketFailed;
            }
        }
        if (status == SEC_E_INCOMPLETE_MESSAGE) {
            read = true;
            continue;
        }
        if (status == SEC_I_INCOMPLETE_CREDENTIALS) {
            // The server asks for a certificate the client has not given:
            // it goes on without one, and the server decides.
            t.request |= ISC_REQ_USE_SUPPLIED_CREDS;
            read = false;
            continue;
        }
        if (status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED) {
            if (t.incomingUsed) KeepExtra(t, in[1]);
            if (status == SEC_E_OK) return SEC_E_OK;
            read = t.incomingUsed == 0;
            continue;
        }
        return status;
    }
}

std::string HandshakeFailure(SchannelSession &t, SECURITY_STATUS status) {
    if (status == kSocketFailed) {
        if (t.timedOut) return "the handshake ran out of time";
        if (t.ended) return "the handshake failed: the server closed the connection";
        if (t.oversize || t.incomingUsed == t.incoming.size()) {
            return "the handshake failed: the server sent a record too large for TLS";
        }
        return "the handshake failed: the connection broke";
    }
    std::string code = " (Schannel status " + Hex(static_cast<unsigned long>(status)) + ")";
    switch (status) {
    case SEC_E_INTERNAL_ERROR:
        return "the handshake failed" + code +
               ": the server may require a client certificate that was not given";
    case SEC_E_ALGORITHM_MISMATCH:
        return "the handshake failed" + code +
               ": no protocol version or cipher in common with the server (TLS 1.2 is needed)";
    case SEC_E_INVALID_TOKEN:
    case SEC_E_ILLEGAL_MESSAGE:
        return "the handshake failed" + code + ": the server does not speak TLS, or refused it";
    case SEC_E_UNSUPPORTED_FUNCTION:
        return "the handshake failed" + code + ": the server refused the protocol version";
    default:
        return "the handshake failed" + code;
    }
}

// --- Settings ----------------------------------------------------------------

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The thumbprint's 20 bytes (the setting was checked: 40 digits, blanks).
bool ThumbprintBytes(const char *text, BYTE bytes[20]) {
    int n = 0;
    for (const char *p = text; *p; ++p) {
        if (*p == ' ') continue;
        int d = HexDigit(*p);
        if (d < 0 || n >= 40) return false;
        if (n % 2 == 0) bytes[n / 2] = static_cast<BYTE>(d << 4);
        else bytes[n / 2] = static_cast<BYTE>(bytes[n / 2] | d);
        ++n;
    }
    return n == 40;
}

// The client certificate with that thumbprint from the user's personal
// store, else the machine's.
Cert FindClientCertificate(const char *thumbprint, std::string *why) {
    BYTE hash[20];
    if (!ThumbprintBytes(thumbprint, hash)) {
        *why = "the client certificate's thumbprint is no SHA-1 thumbprint";
        return nullptr;
    }
    CRYPT_HASH_BLOB blob = {sizeof hash, hash};
    const DWORD locations[] = {CERT_SYSTEM_STORE_CURRENT_USER, CERT_SYSTEM_STORE_LOCAL_MACHINE};
    for (DWORD location : locations) {
        Store store(CertOpenStore(
            CERT_STORE_PROV_SYSTEM_A, 0, 0,
            location | CERT_STORE_OPEN_EXISTING_FLAG | CERT_STORE_READONLY_FLAG, "MY"));
        if (!store) continue;
        Cert cert(CertFindCertificateInStore(store.get(), X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                             0, CERT_FIND_SHA1_HASH, &blob, nullptr));
        if (!cert) continue;
        DWORD size = 0;
        if (!CertGetCertificateContextProperty(cert.get(), CERT_KEY_PROV_INFO_PROP_ID, nullptr,
                                               &size)) {
            *why = std::string("the client certificate ") + thumbprint +
                   " has no private key in the store";
            return nullptr;
        }
        return cert;
    }
    *why = std::string("no certificate with the thumbprint ") + thumbprint +
           " in the user's or the machine's personal store";
    return nullptr;
}

// The certificates of a PEM file, added to store: how many, or -1 when the
// file cannot be read.
int LoadPemCertificates(const char *path, HCERTSTORE store) {
    std::unique_ptr<void, FileClose> file(CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr,
                                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                                      nullptr));
    if (file.get() == INVALID_HANDLE_VALUE) {
        file.release();
        return -1;
    }
    DWORD high = 0;
    DWORD size = GetFileSize(file.get(), &high);
    if (size == INVALID_FILE_SIZE || high != 0 || size > kMaxCaFile) return -1;
    std::string text(size, '\0');
    DWORD got = 0;
    if (size && (!ReadFile(file.get(), &text[0], size, &got, nullptr) || got != size)) return -1;

    static const char kBegin[] = "-----BEGIN CERTIFICATE-----";
    static const char kEnd[] = "-----END CERTIFICATE-----";
    int count = 0;
    size_t at = 0;
    for (;;) {
        size_t begin = text.find(kBegin, at);
        if (begin == std::string::npos) break;
        size_t end = text.find(kEnd, begin);
        if (end == std::string::npos) break;
        end += sizeof kEnd - 1;
        at = end;
        const char *block = text.data() + begin;
        DWORD length = static_cast<DWORD>(end - begin);
        DWORD derSize = 0;
        if (!CryptStringToBinaryA(block, length, CRYPT_STRING_BASE64HEADER, nullptr, &derSize,
                                  nullptr, nullptr) ||
            derSize == 0) {
            continue;
        }
        std::vector<BYTE> der(derSize);
        if (!CryptStringToBinaryA(block, length, CRYPT_STRING_BASE64HEADER, der.data(), &derSize,
                                  nullptr, nullptr)) {
            continue;
        }
        if (CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), derSize,
                                             CERT_STORE_ADD_USE_EXISTING, nullptr)) {
            ++count;
        }
    }
    return count;
}

// --- The server's certificate ----------------------------------------------------

std::string SubjectOf(const CERT_CONTEXT *cert) {
    char name[256] = "";
    CertGetNameStringA(cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, sizeof name);
    return name[0] ? name : "(no subject name)";
}

bool SameCertificate(const CERT_CONTEXT *a, const CERT_CONTEXT *b) {
    return a->cbCertEncoded == b->cbCertEncoded &&
           memcmp(a->pbCertEncoded, b->pbCertEncoded, a->cbCertEncoded) == 0;
}

bool InStore(HCERTSTORE store, const CERT_CONTEXT *cert) {
    const CERT_CONTEXT *c = nullptr;
    while ((c = CertEnumCertificatesInStore(store, c)) != nullptr) {
        if (SameCertificate(c, cert)) {
            CertFreeCertificateContext(c);
            return true;
        }
    }
    return false;
}

std::string ChainTrouble(DWORD errors) {
    struct Bit {
        DWORD bit;
        const char *text;
    } bits[] = {
        {CERT_TRUST_IS_NOT_TIME_VALID, "it has expired or is not valid yet"},
        {CERT_TRUST_IS_REVOKED, "it is revoked"},
        {CERT_TRUST_IS_NOT_SIGNATURE_VALID, "a signature in its chain is not valid"},
        {CERT_TRUST_IS_NOT_VALID_FOR_USAGE, "it is not meant for a TLS server"},
        {CERT_TRUST_IS_UNTRUSTED_ROOT, "its chain ends at a CA that is not trusted"},
        {CERT_TRUST_IS_PARTIAL_CHAIN, "its issuer is not a known CA"},
        {CERT_TRUST_IS_CYCLIC, "its chain is cyclic"},
        {CERT_TRUST_INVALID_EXTENSION, "it carries an invalid extension"},
        {CERT_TRUST_INVALID_BASIC_CONSTRAINTS, "a CA in its chain may not issue certificates"},
        {CERT_TRUST_INVALID_NAME_CONSTRAINTS, "it breaks a CA's name constraints"},
    };
    std::string text;
    for (const Bit &b : bits) {
        if (!(errors & b.bit)) continue;
        if (!text.empty()) text += "; ";
        text += b.text;
    }
    if (text.empty()) text = "its chain is refused (status " + Hex(errors) + ")";
    return text;
}

// The subject-alternative names of cert, decoded (LocalFree'd), or null.
std::unique_ptr<CERT_ALT_NAME_INFO, LocalMemoryFree> AlternativeNames(const CERT_CONTEXT *cert) {
    const CERT_INFO *info = cert->pCertInfo;
    const CERT_EXTENSION *ext = CertFindExtension(szOID_SUBJECT_ALT_NAME2, info->cExtension,
                                                  info->rgExtension);
    if (!ext) ext = CertFindExtension(szOID_SUBJECT_ALT_NAME, info->cExtension, info->rgExtension);
    if (!ext) return nullptr;
    CERT_ALT_NAME_INFO *names = nullptr;
    DWORD size = 0;
    if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, ext->Value.pbData,
                             ext->Value.cbData, CRYPT_DECODE_ALLOC_FLAG, nullptr, &names, &size)) {
        return nullptr;
    }
    return std::unique_ptr<CERT_ALT_NAME_INFO, LocalMemoryFree>(names);
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// A DNS name from the certificate against the name asked for: equal but
// for case, or a wildcard standing for the whole first label of a name of
// at least three labels ("*.example.org"; no partial wildcards).
bool DnsNameMatches(const wchar_t *pattern, const std::string &name) {
    std::string p;
    for (const wchar_t *c = pattern; *c; ++c) {
        if (*c > 0x7E || *c < 0x21) return false;
        p += Lower(static_cast<char>(*c));
    }
    std::string n;
    for (char c : name) n += Lower(c);
    if (p == n) return true;
    if (p.size() < 3 || p[0] != '*' || p[1] != '.') return false;
    std::string suffix = p.substr(1);  // ".example.org"
    if (suffix.find('.', 1) == std::string::npos || suffix.find('*') != std::string::npos) {
        return false;
    }
    size_t dot = n.find('.');
    return dot != std::string::npos && dot > 0 && n.compare(dot, std::string::npos, suffix) == 0;
}

bool NamesServer(const CERT_CONTEXT *cert, const TlsParameters &p) {
    auto names = AlternativeNames(cert);
    if (!names) return false;
    for (DWORD i = 0; i < names->cAltEntry; ++i) {
        const CERT_ALT_NAME_ENTRY &e = names->rgAltEntry[i];
        if (*p.serverName) {
            if (e.dwAltNameChoice == CERT_ALT_NAME_DNS_NAME && e.pwszDNSName &&
                DnsNameMatches(e.pwszDNSName, p.serverName)) {
                return true;
            }
        } else if (e.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS && e.IPAddress.cbData == 4 &&
                   memcmp(e.IPAddress.pbData, &p.address, 4) == 0) {
            return true;
        }
    }
    return false;
}

// The checks after the handshake: "" when the server is accepted, else
// why not.
std::string CheckServer(SchannelSession &t, const TlsParameters &p) {
    SecPkgContext_ConnectionInfo connection{};
    if (g_sspi->QueryContextAttributesA(&t.context.handle, SECPKG_ATTR_CONNECTION_INFO,
                                        &connection) != SEC_E_OK) {
        return "the session's protocol cannot be read";
    }
    if (!(connection.dwProtocol & (SP_PROT_TLS1_2 | SP_PROT_TLS1_3))) {
        return "the server negotiated a protocol older than TLS 1.2 (" +
               Hex(connection.dwProtocol) + ")";
    }
    const CERT_CONTEXT *remote = nullptr;
    if (g_sspi->QueryContextAttributesA(&t.context.handle, SECPKG_ATTR_REMOTE_CERT_CONTEXT,
                                        &remote) != SEC_E_OK ||
        !remote) {
        return "the server sent no certificate";
    }
    Cert server(remote);
    std::string subject = "the server's certificate (" + SubjectOf(server.get()) + ")";

    // The certificates the server sent beside its own, and the pinned CAs.
    Store extra(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr));
    Store pinned(*p.caFile ? CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr) : nullptr);
    if (!extra || (*p.caFile && !pinned)) return "no memory for the certificate check";
    if (server->hCertStore) {
        const CERT_CONTEXT *c = nullptr;
        while ((c = CertEnumCertificatesInStore(server->hCertStore, c)) != nullptr) {
            CertAddCertificateContextToStore(extra.get(), c, CERT_STORE_ADD_USE_EXISTING, nullptr);
        }
    }
    if (*p.caFile) {
        int n = LoadPemCertificates(p.caFile, pinned.get());
        if (n < 0) return std::string("the CA file ") + p.caFile + " cannot be read";
        if (n == 0) return std::string("the CA file ") + p.caFile + " holds no PEM certificates";
        LoadPemCertificates(p.caFile, extra.get());
    }

    CERT_CHAIN_PARA para;
    memset(&para, 0, sizeof para);
    para.cbSize = sizeof para;
    char serverAuth[] = szOID_PKIX_KP_SERVER_AUTH;
    LPSTR usages[] = {serverAuth};
    para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    para.RequestedUsage.Usage.cUsageIdentifier = 1;
    para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
    const CERT_CHAIN_CONTEXT *built = nullptr;
    // A pinned CA is all there is to know: nothing is fetched.
    DWORD flags = *p.caFile ? CERT_CHAIN_CACHE_ONLY_URL_RETRIEVAL : 0;
    // An engine of its own for each check, so that a CA deployed to the
    // system's store while the host runs counts from the next connection
    // (the process's default engine keeps the roots it first read).  The
    // configuration is given in its Windows 7 size, 48 bytes (Wine refuses
    // the larger one of newer headers), else in XP's; without an engine the
    // default one serves.
    struct {
        CERT_CHAIN_ENGINE_CONFIG xp;  // 40 bytes, as the XP headers have it
        HCERTSTORE exclusiveRoot;
        HCERTSTORE exclusiveTrustedPeople;
    } config;
    static_assert(sizeof config == kEngineConfigSize, "the Windows 7 engine configuration");
    HCERTCHAINENGINE created = nullptr;
    for (DWORD size : {kEngineConfigSize, static_cast<DWORD>(sizeof config.xp)}) {
        memset(&config, 0, sizeof config);
        config.xp.cbSize = size;
        if (CertCreateCertificateChainEngine(&config.xp, &created)) break;
        created = nullptr;
    }
    Engine engine(created);
    if (!CertGetCertificateChain(created, server.get(), nullptr, extra.get(), &para, flags, nullptr,
                                 &built) ||
        !built) {
        return subject + " cannot be checked: no chain (error " + Hex(GetLastError()) + ")";
    }
    Chain chain(built);
    DWORD errors = chain->TrustStatus.dwErrorStatus;
    if (chain->cChain == 0 || chain->rgpChain[0]->cElement == 0) {
        return subject + " is not accepted: no chain";
    }
    const CERT_SIMPLE_CHAIN *simple = chain->rgpChain[0];
    const CERT_CONTEXT *root = simple->rgpElement[simple->cElement - 1]->pCertContext;
    if (*p.caFile) {
        // Only a chain that ends at one of the file's CAs; the system's
        // store does not count, trusted or not.
        if (!InStore(pinned.get(), root)) {
            errors &= ~static_cast<DWORD>(CERT_TRUST_IS_UNTRUSTED_ROOT);
            std::string why = errors ? ChainTrouble(errors) + "; " : std::string();
            return subject + " is not accepted: " + why +
                   "its chain does not end at a CA of the CA file (it ends at " + SubjectOf(root) +
                   ")";
        }
        errors &= ~static_cast<DWORD>(CERT_TRUST_IS_UNTRUSTED_ROOT);
    }
    if (errors != CERT_TRUST_NO_ERROR) return subject + " is not accepted: " + ChainTrouble(errors);

    if (!NamesServer(server.get(), p)) {
        if (*p.serverName) {
            return subject + " does not carry the server name " + p.serverName +
                   " as a DNS subject-alternative name";
        }
        return subject +
               " does not name its address as an IP subject-alternative name (set the server "
               "name to check a host name)";
    }
    return std::string();
}

SchannelSession *Start(SocketHandle s, const TlsParameters &p, char *reason, size_t size) {
    std::unique_ptr<SchannelSession> t(new (std::nothrow) SchannelSession(static_cast<SOCKET>(s)));
    if (!t) {
        Say(reason, size, "no memory for the session");
        return nullptr;
    }
    if (!SspiReady()) {
        Say(reason, size, "Schannel cannot be loaded (secur32.dll)");
        return nullptr;
    }
    t->target = p.serverName;
    t->incoming.resize(kIncomingRoom);

    Cert client;
    if (*p.clientCert) {
        std::string why;
        client = FindClientCertificate(p.clientCert, &why);
        if (!client) {
            Say(reason, size, why);
            return nullptr;
        }
    }
    SCHANNEL_CRED cred;
    memset(&cred, 0, sizeof cred);
    cred.dwVersion = SCHANNEL_CRED_VERSION;
    cred.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
    // The chain and the name are checked here, after the handshake; no
    // certificate is chosen for the client but the one named.
    cred.dwFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS;
    PCCERT_CONTEXT clientCerts[1] = {client.get()};
    if (client) {
        cred.cCreds = 1;
        cred.paCred = clientCerts;
        t->request |= ISC_REQ_USE_SUPPLIED_CREDS;
    }
    {
        SpinLock lock(g_keptLock);
        for (const KeptCredentials &k : Kept()) {
            if (k.clientCert == p.clientCert) t->credentials = k.credentials;
        }
    }
    if (!t->credentials) {
        auto made = std::make_shared<Credentials>();
        TimeStamp expiry;
        SECURITY_STATUS status = g_sspi->AcquireCredentialsHandleA(
            nullptr, const_cast<SEC_CHAR *>(UNISP_NAME_A), SECPKG_CRED_OUTBOUND, nullptr, &cred,
            nullptr, nullptr, &made->handle, &expiry);
        if (status != SEC_E_OK) {
            Say(reason, size,
                "Schannel cannot be set up for TLS 1.2 (status " +
                    Hex(static_cast<unsigned long>(status)) + ")");
            return nullptr;
        }
        made->valid = true;
        t->credentials = made;
        SpinLock lock(g_keptLock);
        if (Kept().size() < kMaxKeptCredentials) Kept().push_back({p.clientCert, made});
    }

    SECURITY_STATUS status = Negotiate(*t, true);
    if (status != SEC_E_OK) {
        t->broken = true;
        Say(reason, size, HandshakeFailure(*t, status));
        return nullptr;
    }
    std::string refused = CheckServer(*t, p);
    if (!refused.empty()) {
        // The server is not told why: the connection is closed.
        t->broken = true;
        Say(reason, size, refused);
        return nullptr;
    }
    if (g_sspi->QueryContextAttributesA(&t->context.handle, SECPKG_ATTR_STREAM_SIZES, &t->sizes) !=
            SEC_E_OK ||
        t->sizes.cbMaximumMessage == 0) {
        t->broken = true;
        Say(reason, size, "the session's record sizes cannot be read");
        return nullptr;
    }
    t->outgoing.resize(t->sizes.cbHeader + t->sizes.cbMaximumMessage + t->sizes.cbTrailer);
    return t.release();
}

// A failed send or receive as a socket result.
int Failure(SchannelSession &t) {
    t.broken = true;
    if (t.timedOut) return kSocketTimedOut;
    // Before any reply, a fatal alert or a dropped connection is the
    // server turning the client down.
    return t.replied ? -1 : kSocketRefused;
}

int Send(SchannelSession &t, const char *bytes, int count) {
    if (t.broken || t.closed) return -1;
    t.timedOut = false;
    size_t left = static_cast<size_t>(count);
    while (left > 0) {
        size_t n = left < t.sizes.cbMaximumMessage ? left : t.sizes.cbMaximumMessage;
        char *record = t.outgoing.data();
        memcpy(record + t.sizes.cbHeader, bytes, n);
        SecBuffer b[4] = {
            {t.sizes.cbHeader, SECBUFFER_STREAM_HEADER, record},
            {static_cast<unsigned long>(n), SECBUFFER_DATA, record + t.sizes.cbHeader},
            {t.sizes.cbTrailer, SECBUFFER_STREAM_TRAILER, record + t.sizes.cbHeader + n},
            {0, SECBUFFER_EMPTY, nullptr},
        };
        SecBufferDesc desc = {SECBUFFER_VERSION, 4, b};
        if (g_sspi->EncryptMessage(&t.context.handle, 0, &desc, 0) != SEC_E_OK) return Failure(t);
        if (!SendAll(t, record, b[0].cbBuffer + b[1].cbBuffer + b[2].cbBuffer)) return Failure(t);
        bytes += n;
        left -= n;
    }
    return count;
}

int Recv(SchannelSession &t, char *area, int count) {
    if (t.plainAt < t.plain.size()) {
        size_t n = t.plain.size() - t.plainAt;
        if (n > static_cast<size_t>(count)) n = static_cast<size_t>(count);
        memcpy(area, t.plain.data() + t.plainAt, n);
        t.plainAt += n;
        return static_cast<int>(n);
    }
    if (t.closed) return 0;
    if (t.broken) return -1;
    t.timedOut = false;
    for (;;) {
        if (t.incomingUsed > 0) {
            SecBuffer b[4] = {
                {static_cast<unsigned long>(t.incomingUsed), SECBUFFER_DATA, t.incoming.data()},
                {0, SECBUFFER_EMPTY, nullptr},
                {0, SECBUFFER_EMPTY, nullptr},
                {0, SECBUFFER_EMPTY, nullptr},
            };
            SecBufferDesc desc = {SECBUFFER_VERSION, 4, b};
            bool alert = t.incoming[0] == 21;  // the record's content type
            SECURITY_STATUS status = g_sspi->DecryptMessage(&t.context.handle, &desc, 0, nullptr);
            if (status == SEC_E_OK || status == SEC_I_RENEGOTIATE ||
                status == SEC_I_CONTEXT_EXPIRED) {
                const SecBuffer *data = nullptr;
                const SecBuffer *extra = nullptr;
                for (const SecBuffer &x : b) {
                    if (x.BufferType == SECBUFFER_DATA && !data) data = &x;
                    if (x.BufferType == SECBUFFER_EXTRA && !extra) extra = &x;
                }
                t.plain.clear();
                t.plainAt = 0;
                if (data && data->cbBuffer) {
                    const char *from = static_cast<const char *>(data->pvBuffer);
                    t.plain.assign(from, from + data->cbBuffer);
                }
                SecBuffer none = {0, SECBUFFER_EMPTY, nullptr};
                KeepExtra(t, extra ? *extra : none);
                if (status == SEC_I_CONTEXT_EXPIRED) {
                    t.closed = true;
                } else if (status == SEC_I_RENEGOTIATE) {
                    // The server asks for a new handshake (or, with TLS
                    // 1.3, sends a message of the session): it is run on
                    // the bytes that follow, then the data goes on.
                    if (Negotiate(t, false) != SEC_E_OK) return Failure(t);
                }
                // Wine's Schannel reports the peer's close_notify as an
                // alert record without data (Windows as
                // SEC_I_CONTEXT_EXPIRED): it ends the session when the
                // connection ends right after it.
                t.alerted = status == SEC_E_OK && alert && t.plain.empty();
                if (!t.plain.empty()) {
                    t.replied = true;
                    return Recv(t, area, count);
                }
                if (t.closed) return 0;
                continue;
            }
            if (status != SEC_E_INCOMPLETE_MESSAGE) return Failure(t);
        }
        // Ended without a close_notify, inside a record or between two:
        // a broken reply, not the end of one.
        if (!ReceiveMore(t)) {
            if (t.ended && t.alerted && t.incomingUsed == 0) {
                t.closed = true;
                return 0;
            }
            return Failure(t);
        }
    }
}

void End(SchannelSession &t) {
    if (t.broken || !t.context.valid) return;
    // One close_notify, not a wait for the server's.
    DWORD shutdown = SCHANNEL_SHUTDOWN;
    SecBuffer in = {sizeof shutdown, SECBUFFER_TOKEN, &shutdown};
    SecBufferDesc inDesc = {SECBUFFER_VERSION, 1, &in};
    if (g_sspi->ApplyControlToken(&t.context.handle, &inDesc) != SEC_E_OK) return;
    SecBuffer out = {0, SECBUFFER_TOKEN, nullptr};
    SecBufferDesc outDesc = {SECBUFFER_VERSION, 1, &out};
    ULONG attributes = 0;
    SEC_CHAR *target = t.target.empty() ? nullptr : const_cast<SEC_CHAR *>(t.target.c_str());
    SECURITY_STATUS status = g_sspi->InitializeSecurityContextA(
        &t.credentials->handle, &t.context.handle, target, t.request, 0, 0, nullptr, 0, nullptr,
        &outDesc, &attributes, nullptr);
    ContextBuffer token(out.pvBuffer);
    if (!FAILED(status) && out.pvBuffer && out.cbBuffer) {
        SendAll(t, static_cast<const char *>(out.pvBuffer), out.cbBuffer);
    }
}

}  // namespace

SchannelSession *SchannelStart(SocketHandle s, const TlsParameters &parameters, char *reason,
                               size_t size) {
    if (size) reason[0] = '\0';
    try {
        return Start(s, parameters, reason, size);
    } catch (...) {
        Say(reason, size, "no memory for the session");
        return nullptr;
    }
}

int SchannelSend(SchannelSession *session, const void *bytes, int count) {
    if (count < 0) return -1;
    if (count == 0) return 0;
    try {
        return Send(*session, static_cast<const char *>(bytes), count);
    } catch (...) {
        return Failure(*session);
    }
}

int SchannelRecv(SchannelSession *session, void *area, int count) {
    if (count < 0) return -1;
    if (count == 0) return 0;
    try {
        return Recv(*session, static_cast<char *>(area), count);
    } catch (...) {
        return Failure(*session);
    }
}

void SchannelEnd(SchannelSession *session) {
    if (!session) return;
    try {
        End(*session);
    } catch (...) {
        // Released either way.
    }
    delete session;
}

}  // namespace tav
