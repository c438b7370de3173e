// SPDX-License-Identifier: Apache-2.0
// win32_platform.cpp - the platform table on Windows: Winsock 2.2, the
// system information calls, the C runtime's descriptor-level files and the
// Win32 directory and removal calls, each passed the values the library
// has always used; TLS sessions through Schannel (win32_tls.cpp).
//
// Built for Windows XP (_WIN32_WINNT 0x0501): nothing here may need a
// newer API.  Paths are handed to the ANSI ("A") calls untouched, so they
// are read in the system's ANSI code page (949 on Korean workstations).
#include "platform/platform.h"
#include "platform/diagnostics.h"
#include "platform/drive_map.h"
#include "platform/settings.h"
#include "win32_tls.h"

#include <winsock2.h>
#include <windows.h>

#include <fcntl.h>
#include <map>
#include <new>
#include <io.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>

namespace tav {
namespace {

// The flag values the library passes to the C runtime.  Spelled out so
// that a change of the runtime's headers cannot change what is opened.
constexpr int kOpenReadFlags = 0x8000;          // _O_BINARY | _O_RDONLY
constexpr int kOpenReadMode = 0x0100;           // _S_IREAD
constexpr int kOpenWriteFlags = 0x8301;         // _O_BINARY | _O_TRUNC | _O_CREAT | _O_WRONLY
constexpr int kOpenNewFlags = 0x8301 | 0x0400;  // ... | _O_EXCL
constexpr int kOpenWriteMode = 0x0180;          // _S_IREAD | _S_IWRITE

static_assert(kOpenReadFlags == (_O_BINARY | _O_RDONLY), "C runtime flag values");
static_assert(kOpenWriteFlags == (_O_BINARY | _O_TRUNC | _O_CREAT | _O_WRONLY),
              "C runtime flag values");
static_assert(kOpenNewFlags == (kOpenWriteFlags | _O_EXCL), "C runtime flag values");
static_assert(kOpenWriteMode == (_S_IREAD | _S_IWRITE), "C runtime mode values");

// The size of OSVERSIONINFOA that GetVersionExA is told about.
constexpr DWORD kVersionInfoSize = 148;
static_assert(sizeof(OSVERSIONINFOA) == kVersionInfoSize, "OSVERSIONINFOA is 148 bytes");

// Where an installation keeps its access code when the environment
// (kAccessCodeSetting) does not carry one.
constexpr char kSettingsKey[] = "Software\\TAV\\Client";
constexpr char kAccessCodeValue[] = "AccessCode";
// The time limit on each socket wait, in seconds, read the same way.
constexpr char kTimeoutValue[] = "TimeoutSeconds";

// --- Sockets ------------------------------------------------------------

static_assert(sizeof(SOCKET) == sizeof(SocketHandle), "a SOCKET fits a SocketHandle");

int WinSocketStartup() {
    WSADATA data;
    return WSAStartup(0x0202, &data);
}

void WinSocketCleanup() { WSACleanup(); }

SocketHandle WinSocketCreate() {
    SOCKET s = socket(2 /*AF_INET*/, 1 /*SOCK_STREAM*/, 0);
    if (s == INVALID_SOCKET) return kInvalidSocket;
    return static_cast<SocketHandle>(s);
}

int WinSocketPrepare(SocketHandle s, unsigned seconds) {
    SOCKET sock = static_cast<SOCKET>(s);
    BOOL noDelay = TRUE;
    if (setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&noDelay),
                   sizeof noDelay) == SOCKET_ERROR) {
        return -1;
    }
    // Winsock takes these limits in milliseconds; 0 means none.
    DWORD milliseconds = static_cast<DWORD>(seconds) * 1000u;
    const char *limit = reinterpret_cast<const char *>(&milliseconds);
    if (setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, limit, sizeof milliseconds) == SOCKET_ERROR ||
        setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, limit, sizeof milliseconds) == SOCKET_ERROR) {
        return -1;
    }
    return 0;
}

// Waits for a non-blocking connect to finish: 0 connected, -1 failed,
// kSocketTimedOut when the time ran out first.  Winsock reports a failed
// attempt in the exception set, a finished one in the write set.
int AwaitConnect(SOCKET sock, unsigned seconds) {
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(sock, &writable);
    FD_SET(sock, &failed);
    timeval limit;
    limit.tv_sec = static_cast<long>(seconds);
    limit.tv_usec = 0;
    int n = select(0, nullptr, &writable, &failed, &limit);
    if (n == 0) return kSocketTimedOut;
    if (n == SOCKET_ERROR || FD_ISSET(sock, &failed) || !FD_ISSET(sock, &writable)) return -1;
    return 0;
}

int WinSocketConnect(SocketHandle s, uint32_t address, uint16_t port, unsigned seconds) {
    SOCKET sock = static_cast<SOCKET>(s);
    sockaddr_in sa;
    static_assert(sizeof sa == 16, "sockaddr_in is 16 bytes");
    memset(&sa, 0, sizeof sa);
    sa.sin_family = 2;  // AF_INET
    sa.sin_port = port;
    sa.sin_addr.s_addr = address;
    const sockaddr *target = reinterpret_cast<const sockaddr *>(&sa);
    if (seconds == 0) return connect(sock, target, sizeof sa) == SOCKET_ERROR ? -1 : 0;

    // SO_SNDTIMEO does not bound connect on Windows: the attempt is made
    // non-blocking and the wait bounded by select.
    u_long nonBlocking = 1;
    if (ioctlsocket(sock, FIONBIO, &nonBlocking) == SOCKET_ERROR) return -1;
    int result = 0;
    if (connect(sock, target, sizeof sa) == SOCKET_ERROR) {
        result = WSAGetLastError() == WSAEWOULDBLOCK ? AwaitConnect(sock, seconds) : -1;
    }
    u_long blocking = 0;
    if (ioctlsocket(sock, FIONBIO, &blocking) == SOCKET_ERROR && result == 0) result = -1;
    return result;
}

// A wait that ran out under SO_SNDTIMEO or SO_RCVTIMEO.
int FailureOf(int error) { return error == WSAETIMEDOUT ? kSocketTimedOut : -1; }

// The TLS sessions of the live sockets that have one; kept in storage
// that is never destroyed, since the library's state closes its socket
// during the static destructors.
std::map<SocketHandle, SchannelSession *> &Sessions() {
    alignas(std::map<SocketHandle, SchannelSession *>) static unsigned char
        storage[sizeof(std::map<SocketHandle, SchannelSession *>)];
    static auto *sessions = new (storage) std::map<SocketHandle, SchannelSession *>;
    return *sessions;
}

SchannelSession *SessionOf(SocketHandle s) {
    auto &sessions = Sessions();
    auto it = sessions.find(s);
    return it == sessions.end() ? nullptr : it->second;
}

int WinSocketSend(SocketHandle s, const void *bytes, int count) {
    if (SchannelSession *session = SessionOf(s)) return SchannelSend(session, bytes, count);
    int n = send(static_cast<SOCKET>(s), static_cast<const char *>(bytes), count, 0);
    return n == SOCKET_ERROR ? FailureOf(WSAGetLastError()) : n;
}

int WinSocketRecv(SocketHandle s, void *area, int count) {
    if (SchannelSession *session = SessionOf(s)) return SchannelRecv(session, area, count);
    int n = recv(static_cast<SOCKET>(s), static_cast<char *>(area), count, 0);
    return n == SOCKET_ERROR ? FailureOf(WSAGetLastError()) : n;
}

void WinSocketClose(SocketHandle s) {
    auto &sessions = Sessions();
    auto it = sessions.find(s);
    if (it != sessions.end()) {
        SchannelSession *session = it->second;
        sessions.erase(it);
        SchannelEnd(session);
    }
    closesocket(static_cast<SOCKET>(s));
}

// TLS through Schannel (win32_tls.cpp).  A failure leaves the socket
// plain and says why; the library then closes it, never going on in plain.
// The hook is one the host's executable exports (GetModuleHandle(NULL) is
// the .exe, never this DLL), looked up each time it is wanted.
void WinDiagnostic(const char *line) {
    HMODULE exe = GetModuleHandleA(nullptr);
    FARPROC found = exe ? GetProcAddress(exe, kDiagnosticHookName) : nullptr;
    if (!found || !line) return;
    reinterpret_cast<TavDiagnosticHook *>(reinterpret_cast<void (*)()>(found))(line);
}

int WinTlsStart(SocketHandle s, const TlsParameters *parameters, char *reason, size_t size) {
    if (size) reason[0] = '\0';
    if (s == 0 || s == kInvalidSocket || parameters == nullptr || SessionOf(s)) {
        constexpr char kWhy[] = "no plain connection to secure";
        if (size) {
            size_t n = sizeof kWhy - 1 < size - 1 ? sizeof kWhy - 1 : size - 1;
            memcpy(reason, kWhy, n);
            reason[n] = '\0';
        }
        return -1;
    }
    try {
        // The entry first: once the session exists, nothing may fail.
        auto &sessions = Sessions();
        auto it = sessions.emplace(s, nullptr).first;
        SchannelSession *session = SchannelStart(s, *parameters, reason, size);
        if (!session) {
            sessions.erase(it);
            return -1;
        }
        it->second = session;
        return 0;
    } catch (...) {
        constexpr char kWhy[] = "no memory for the session";
        if (size) {
            size_t n = sizeof kWhy - 1 < size - 1 ? sizeof kWhy - 1 : size - 1;
            memcpy(reason, kWhy, n);
            reason[n] = '\0';
        }
        return -1;
    }
}

// Compatibility: dotted addresses only, no name look-up: hosts were written for that.
uint32_t WinInetAddr(const char *text) { return inet_addr(text); }
uint16_t WinHtons(uint16_t v) { return htons(v); }
uint32_t WinHtonl(uint32_t v) { return htonl(v); }
uint32_t WinNtohl(uint32_t v) { return ntohl(v); }

// --- System information -------------------------------------------------

unsigned WinWindowsDirectory(char *buffer, unsigned size) {
    return GetWindowsDirectoryA(buffer, size);
}

int WinUserName(char *buffer, unsigned long *size) {
    DWORD n = *size;
    BOOL ok = GetUserNameA(buffer, &n);
    *size = n;
    return ok ? 1 : 0;
}

// Compatibility: GetVersionExA as the old client asked; 8.1 and later answer 6.2, still 6 or more.
int WinOsMajorVersion(unsigned long *major) {
    OSVERSIONINFOA info;
    memset(&info, 0, sizeof info);
    info.dwOSVersionInfoSize = kVersionInfoSize;
    if (!GetVersionExA(&info)) return 0;
    *major = info.dwMajorVersion;
    return 1;
}

// One registry view's access code: its length, -1 when it is configured
// but does not fit, or -2 when this view has none (so the next is asked).
int RegistryAccessCode(HKEY root, char *buffer, size_t size) {
    HKEY key;
    if (RegOpenKeyExA(root, kSettingsKey, 0, KEY_QUERY_VALUE | KEY_WOW64_32KEY, &key) !=
        ERROR_SUCCESS) {
        return -2;
    }
    DWORD type = 0;
    DWORD bytes = static_cast<DWORD>(size);
    LONG rc = RegQueryValueExA(key, kAccessCodeValue, nullptr, &type,
                               reinterpret_cast<BYTE *>(buffer), &bytes);
    RegCloseKey(key);
    if (rc == ERROR_MORE_DATA && type == REG_SZ) return -1;
    if (rc != ERROR_SUCCESS || type != REG_SZ) return -2;
    // The stored text may or may not carry its terminating zero.
    if (bytes == 0 || buffer[bytes - 1] != '\0') {
        if (bytes >= size) return -1;
        buffer[bytes] = '\0';
    }
    return static_cast<int>(strlen(buffer));
}

int WinAccessCode(char *buffer, size_t size) {
    if (buffer == nullptr || size < 2) return -1;
    SetLastError(ERROR_SUCCESS);
    DWORD n = GetEnvironmentVariableA(kAccessCodeSetting, buffer, static_cast<DWORD>(size));
    if (n >= size) return -1;  // needs n bytes: does not fit
    if (n > 0 || GetLastError() != ERROR_ENVVAR_NOT_FOUND) return static_cast<int>(n);
    const HKEY roots[] = {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE};
    for (HKEY root : roots) {
        int r = RegistryAccessCode(root, buffer, size);
        if (r != -2) return r;
    }
    return -1;
}

// One registry view's time limit: 1 with *seconds set, -1 when the value
// is there but is no DWORD of at most kMaxTimeoutSeconds, or -2 when this
// view has none (so the next is asked).
int RegistryTimeout(HKEY root, unsigned long *seconds) {
    HKEY key;
    if (RegOpenKeyExA(root, kSettingsKey, 0, KEY_QUERY_VALUE | KEY_WOW64_32KEY, &key) !=
        ERROR_SUCCESS) {
        return -2;
    }
    DWORD type = 0;
    DWORD value = 0;
    DWORD bytes = sizeof value;
    LONG rc = RegQueryValueExA(key, kTimeoutValue, nullptr, &type, reinterpret_cast<BYTE *>(&value),
                               &bytes);
    RegCloseKey(key);
    if (rc == ERROR_FILE_NOT_FOUND) return -2;
    if (rc != ERROR_SUCCESS || type != REG_DWORD || bytes != sizeof value ||
        value > kMaxTimeoutSeconds) {
        return -1;
    }
    *seconds = value;
    return 1;
}

int WinTimeoutSetting(unsigned long *seconds) {
    char text[32];
    DWORD n = GetEnvironmentVariableA(kTimeoutSetting, text, sizeof text);
    // Longer than any valid number: set, but invalid.
    if (n >= sizeof text) return -1;
    if (n > 0) return ParseTimeoutSeconds(text, seconds) ? 1 : -1;
    // Not set, or set to nothing: the registry decides.
    const HKEY roots[] = {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE};
    for (HKEY root : roots) {
        int r = RegistryTimeout(root, seconds);
        if (r != -2) return r;
    }
    return 0;
}

// The environment's and the registry's names of a TLS setting; the key
// file has no registry value (the certificate store holds the key).
struct TlsNames {
    const char *environment;
    const char *registry;
};

TlsNames TlsNamesOf(TlsSettingName name) {
    switch (name) {
    case TLS_SETTING_ON:
        return {kTlsSetting, "Tls"};
    case TLS_SETTING_SERVER_NAME:
        return {kTlsServerNameSetting, "TlsServerName"};
    case TLS_SETTING_CA_FILE:
        return {kTlsCaFileSetting, "TlsCaFile"};
    case TLS_SETTING_CLIENT_CERT:
        return {kTlsClientCertSetting, "TlsClientCertificate"};
    case TLS_SETTING_CLIENT_KEY:
        return {kTlsClientKeySetting, nullptr};
    }
    return {nullptr, nullptr};
}

// One registry view's TLS value, as text (a DWORD, as Tls may be stored,
// in decimal): its length, -1 when this view has none (so the next is
// asked), -2 when it is there but is no text or does not fit.
int RegistryTlsSetting(HKEY root, const char *value, char *buffer, size_t size) {
    HKEY key;
    if (RegOpenKeyExA(root, kSettingsKey, 0, KEY_QUERY_VALUE | KEY_WOW64_32KEY, &key) !=
        ERROR_SUCCESS) {
        return -1;
    }
    DWORD type = 0;
    DWORD bytes = static_cast<DWORD>(size);
    LONG rc = RegQueryValueExA(key, value, nullptr, &type, reinterpret_cast<BYTE *>(buffer),
                               &bytes);
    RegCloseKey(key);
    if (rc == ERROR_FILE_NOT_FOUND) return -1;
    if (rc != ERROR_SUCCESS) return -2;
    if (type == REG_DWORD && bytes == sizeof(DWORD)) {
        DWORD number;
        memcpy(&number, buffer, sizeof number);
        char text[16];
        int n = 0;
        do {
            text[n++] = static_cast<char>('0' + number % 10);
            number /= 10;
        } while (number);
        if (static_cast<size_t>(n) + 1 > size) return -2;
        for (int i = 0; i < n; ++i) buffer[i] = text[n - 1 - i];
        buffer[n] = '\0';
        return n;
    }
    if (type != REG_SZ) return -2;
    // The stored text may or may not carry its terminating zero.
    if (bytes == 0 || buffer[bytes - 1] != '\0') {
        if (bytes >= size) return -2;
        buffer[bytes] = '\0';
    }
    size_t n = strlen(buffer);
    return n == 0 ? -1 : static_cast<int>(n);
}

int WinTlsSetting(TlsSettingName name, char *buffer, size_t size) {
    TlsNames names = TlsNamesOf(name);
    if (!names.environment || buffer == nullptr || size < 2) return -2;
    SetLastError(ERROR_SUCCESS);
    DWORD n = GetEnvironmentVariableA(names.environment, buffer, static_cast<DWORD>(size));
    if (n >= size) return -2;  // needs n bytes: does not fit
    if (n > 0) return static_cast<int>(n);
    // Not set, or set to nothing: the registry decides.
    if (!names.registry) return -1;
    const HKEY roots[] = {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE};
    for (HKEY root : roots) {
        int r = RegistryTlsSetting(root, names.registry, buffer, size);
        if (r != -1) return r;
    }
    return -1;
}

// --- Descriptor-level files ---------------------------------------------

bool WinPathExists(const char *path) { return _access(path, 0) == 0; }

int WinFileOpenRead(const char *path) { return _open(path, kOpenReadFlags, kOpenReadMode); }

int WinFileOpenWrite(const char *path) { return _open(path, kOpenWriteFlags, kOpenWriteMode); }

int WinFileOpenNew(const char *path) { return _open(path, kOpenNewFlags, kOpenWriteMode); }

int WinFileSize(int fd, uint32_t *size) {
    struct _stat st;
    if (_fstat(fd, &st) != 0 || st.st_size < 0) return -1;
    *size = static_cast<uint32_t>(st.st_size);
    return 0;
}

int WinFileRead(int fd, void *bytes, unsigned count) { return _read(fd, bytes, count); }
int WinFileWrite(int fd, const void *bytes, unsigned count) { return _write(fd, bytes, count); }
int WinFileCommit(int fd) { return _commit(fd); }
int WinFileClose(int fd) { return _close(fd); }

bool WinFileReplace(const char *from, const char *to) {
    return MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

// MOVEFILE_WRITE_THROUGH returns only once the rename is on the disk: the
// folder holds nothing more to flush.  What is no folder fails, as the
// POSIX fsync of it does.
int WinDirectoryCommit(const char *path) {
    DWORD attributes = GetFileAttributesA(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) ? 0
                                                                                            : -1;
}

// --- Directories and removal --------------------------------------------

int WinDirectoryCreate(const char *path) { return CreateDirectoryA(path, nullptr) ? 1 : 0; }
int WinFileDelete(const char *path) { return DeleteFileA(path) ? 1 : 0; }
int WinDirectoryRemove(const char *path) { return RemoveDirectoryA(path) ? 1 : 0; }

// --- Time ---------------------------------------------------------------

void WinPause(unsigned milliseconds) { Sleep(milliseconds); }

void WinLocalNow(DateTime *now) {
    SYSTEMTIME t;
    GetLocalTime(&t);
    now->year = t.wYear;
    now->month = t.wMonth;
    now->day = t.wDay;
    now->hour = t.wHour;
    now->minute = t.wMinute;
    now->second = t.wSecond > 59 ? 59 : t.wSecond;
}

const TavPlatform kWin32Platform = {
    .socketStartup = WinSocketStartup,
    .socketCleanup = WinSocketCleanup,
    .socketCreate = WinSocketCreate,
    .socketPrepare = WinSocketPrepare,
    .socketConnect = WinSocketConnect,
    .socketSend = WinSocketSend,
    .socketRecv = WinSocketRecv,
    .socketClose = WinSocketClose,
    .tlsStart = WinTlsStart,
    .diagnostic = WinDiagnostic,
    .inetAddr = WinInetAddr,
    .hostToNetShort = WinHtons,
    .hostToNetLong = WinHtonl,
    .netToHostLong = WinNtohl,
    .windowsDirectory = WinWindowsDirectory,
    .userName = WinUserName,
    .osMajorVersion = WinOsMajorVersion,
    .accessCode = WinAccessCode,
    .timeoutSetting = WinTimeoutSetting,
    .tlsSetting = WinTlsSetting,
    .pathExists = WinPathExists,
    .fileOpenRead = WinFileOpenRead,
    .fileOpenWrite = WinFileOpenWrite,
    .fileOpenNew = WinFileOpenNew,
    .fileSize = WinFileSize,
    .fileRead = WinFileRead,
    .fileWrite = WinFileWrite,
    .fileCommit = WinFileCommit,
    .fileClose = WinFileClose,
    .fileReplace = WinFileReplace,
    .directoryCommit = WinDirectoryCommit,
    .directoryCreate = WinDirectoryCreate,
    .fileDelete = WinFileDelete,
    .directoryRemove = WinDirectoryRemove,
    .pause = WinPause,
    .localNow = WinLocalNow,
};

}  // namespace

const TavPlatform &SystemPlatform() { return kWin32Platform; }

std::string HostPath(const std::string &path) { return path; }

std::vector<SettingInForce> StoreSettingsInForce() { return {}; }

std::string AccessCodeSources() {
    return std::string(kAccessCodeSetting) + ", or the " + kAccessCodeValue + " value under " +
           kSettingsKey + " (HKEY_CURRENT_USER, then HKEY_LOCAL_MACHINE)";
}

std::string TlsSettingSources(TlsSettingName name) {
    TlsNames names = TlsNamesOf(name);
    if (!names.environment) return "TLS setting";
    std::string text = names.environment;
    if (names.registry) text += std::string(" or the registry value ") + names.registry;
    return text;
}

}  // namespace tav
