// SPDX-License-Identifier: Apache-2.0
// posix_platform.cpp - the POSIX stand-in for the Windows services, so the
// library runs on Linux for development and tests.
//
// Store paths stay the library's Windows texts; a path "X:\a\b" is mapped to
// "$TAV_DRIVE_ROOT/x/a/b".  The Windows directory, the user name and the
// version come from the environment (TAV_WINDOWS_DIR, TAV_USER_NAME,
// TAV_OS_MAJOR), the time limit on socket waits from TAV_TIMEOUT_SECONDS,
// transport security from TAV_TLS and its companions (posix_tls.cpp).
// Socket handles are never raw descriptors: 0 ("no
// connection") and kInvalidSocket never reach close, send or recv, so an
// exchange without a connection cannot touch the host's own files.
#include "platform/platform.h"
#include "platform/diagnostics.h"
#include "platform/drive_map.h"
#include "platform/settings.h"
#include "posix_tls.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <new>
#include <set>
#include <string>
#include <vector>

namespace tav {
namespace {

// --- Sockets ------------------------------------------------------------

// Descriptors of the sockets this table created and has not closed.  Never
// destroyed: a connection left open is closed when ClientState ends at
// unload, which may come after this file's statics have ended.  The set
// lies in static storage, so that nothing of it outlives an unload.
std::set<int> &LiveSockets() {
    alignas(std::set<int>) static unsigned char storage[sizeof(std::set<int>)];
    static std::set<int> *sockets = new (storage) std::set<int>;
    return *sockets;
}

// The TLS sessions of the live sockets that have one, by descriptor; kept
// as LiveSockets is.
std::map<int, TlsSession *> &Sessions() {
    alignas(std::map<int, TlsSession *>) static unsigned char
        storage[sizeof(std::map<int, TlsSession *>)];
    static auto *sessions = new (storage) std::map<int, TlsSession *>;
    return *sessions;
}

TlsSession *SessionOf(int fd) {
    auto &sessions = Sessions();
    auto it = sessions.find(fd);
    return it == sessions.end() ? nullptr : it->second;
}

SocketHandle HandleFromDescriptor(int fd) { return static_cast<SocketHandle>(fd) + 1; }

// The descriptor behind a handle, or -1 when the handle is not a live
// socket of ours.
int DescriptorFromHandle(SocketHandle s) {
    if (s == 0 || s == kInvalidSocket) return -1;
    int fd = static_cast<int>(s - 1);
    return LiveSockets().count(fd) ? fd : -1;
}

int PosixSocketStartup() { return 0; }
void PosixSocketCleanup() {}

SocketHandle PosixSocketCreate() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return kInvalidSocket;
    LiveSockets().insert(fd);
    return HandleFromDescriptor(fd);
}

int PosixSocketPrepare(SocketHandle s, unsigned seconds) {
    int fd = DescriptorFromHandle(s);
    if (fd < 0) return -1;
    int one = 1;
    if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) return -1;
    timeval limit;
    limit.tv_sec = static_cast<time_t>(seconds);
    limit.tv_usec = 0;
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0) return -1;
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0) return -1;
    return 0;
}

long long MonotonicMilliseconds() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Waits for a non-blocking connect to finish: 0 connected, -1 failed,
// kSocketTimedOut when the time ran out first.
int AwaitConnect(int fd, unsigned seconds) {
    const long long deadline = MonotonicMilliseconds() + static_cast<long long>(seconds) * 1000;
    for (;;) {
        long long left = deadline - MonotonicMilliseconds();
        if (left <= 0) return kSocketTimedOut;
        pollfd pfd{fd, POLLOUT, 0};
        int n = ::poll(&pfd, 1, static_cast<int>(left));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) return kSocketTimedOut;
        int error = 0;
        socklen_t len = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) return -1;
        return 0;
    }
}

int PosixSocketConnect(SocketHandle s, uint32_t address, uint16_t port, unsigned seconds) {
    int fd = DescriptorFromHandle(s);
    if (fd < 0) return -1;
    sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = port;
    sa.sin_addr.s_addr = address;
    if (seconds == 0) {
        int rc;
        do {
            rc = ::connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
        } while (rc < 0 && errno == EINTR);
        return rc < 0 ? -1 : 0;
    }
    // A blocking connect would wait as long as the system retries its SYNs
    // (minutes); a non-blocking one lets the wait be bounded here.
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return -1;
    int result = 0;
    if (::connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        // EINTR leaves the attempt going on, as EINPROGRESS does.
        result = (errno == EINPROGRESS || errno == EINTR) ? AwaitConnect(fd, seconds) : -1;
    }
    if (::fcntl(fd, F_SETFL, flags) != 0 && result == 0) result = -1;
    return result;
}

// A wait that ran out under SO_SNDTIMEO or SO_RCVTIMEO.
int FailureOf(int error) {
    return (error == EAGAIN || error == EWOULDBLOCK) ? kSocketTimedOut : -1;
}

int PosixSocketSend(SocketHandle s, const void *bytes, int count) {
    int fd = DescriptorFromHandle(s);
    if (fd < 0 || count < 0) return -1;
    if (TlsSession *session = SessionOf(fd)) return TlsSessionSend(session, bytes, count);
    ssize_t n;
    do {
        // MSG_NOSIGNAL: a send on a closed connection fails, it never
        // raises SIGPIPE in the host.
        n = ::send(fd, bytes, static_cast<size_t>(count), MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n < 0 ? FailureOf(errno) : static_cast<int>(n);
}

int PosixSocketRecv(SocketHandle s, void *area, int count) {
    int fd = DescriptorFromHandle(s);
    if (fd < 0 || count < 0) return -1;
    if (TlsSession *session = SessionOf(fd)) return TlsSessionRecv(session, area, count);
    ssize_t n;
    do {
        n = ::recv(fd, area, static_cast<size_t>(count), 0);
    } while (n < 0 && errno == EINTR);
    return n < 0 ? FailureOf(errno) : static_cast<int>(n);
}

void PosixSocketClose(SocketHandle s) {
    int fd = DescriptorFromHandle(s);
    if (fd < 0) return;
    auto &sessions = Sessions();
    auto it = sessions.find(fd);
    if (it != sessions.end()) {
        TlsSession *session = it->second;
        sessions.erase(it);
        TlsSessionEnd(session);
    }
    LiveSockets().erase(fd);
    ::close(fd);
}

// At exit OpenSSL cleans up after itself, and ClientState, made before
// OpenSSL was first used, ends only after that: its close must not touch a
// session then.  Registered once OpenSSL is running, this runs before
// OpenSSL's clean-up (at unload as well: glibc runs a library's exit
// handlers at dlclose) and releases the sessions and what they share;
// their sockets are closed as ever.
void EndTlsAtExit() {
    auto &sessions = Sessions();
    for (auto &entry : sessions) TlsSessionDrop(entry.second);
    sessions.clear();
    TlsProcessEnd();
}

// The hook is looked up in the process's global scope (the executable
// first) each time: a host may come to define it only in a library loaded
// later, and a failed attempt is no place to save the lookup's time.
void PosixDiagnostic(const char *line) {
    void *found = dlsym(RTLD_DEFAULT, kDiagnosticHookName);
    if (!found || !line) return;
    reinterpret_cast<TavDiagnosticHook *>(found)(line);
}

int PosixTlsStart(SocketHandle s, const TlsParameters *parameters, char *reason, size_t size) {
    if (size) reason[0] = '\0';
    int fd = DescriptorFromHandle(s);
    if (fd < 0 || parameters == nullptr || SessionOf(fd)) {
        if (size) snprintf(reason, size, "no plain connection to secure");
        return -1;
    }
    // The entry first: once the session exists, nothing may fail.
    auto &sessions = Sessions();
    auto it = sessions.emplace(fd, nullptr).first;
    TlsSession *session = TlsSessionStart(fd, *parameters, reason, size);
    // OpenSSL runs from here on, its own exit handler registered.
    static bool endAtExit = atexit(EndTlsAtExit) == 0;
    (void)endAtExit;
    if (!session) {
        sessions.erase(it);
        return -1;
    }
    it->second = session;
    return 0;
}

// inet_addr as Winsock has it: dotted notation only, no name look-up,
// INADDR_NONE for anything else.
uint32_t PosixInetAddr(const char *text) {
    in_addr a;
    if (text == nullptr || inet_aton(text, &a) == 0) return INADDR_NONE;
    return a.s_addr;
}

uint16_t PosixHtons(uint16_t v) { return htons(v); }
uint32_t PosixHtonl(uint32_t v) { return htonl(v); }
uint32_t PosixNtohl(uint32_t v) { return ntohl(v); }

// --- System information -------------------------------------------------

const char *Setting(const char *name) {
    const char *v = getenv(name);
    return (v && *v) ? v : nullptr;
}

// Copies text into a buffer of size bytes; the length copied, or 0 when it
// does not fit.
unsigned CopyOut(const std::string &text, char *buffer, unsigned size) {
    if (size == 0 || text.size() + 1 > size) return 0;
    memcpy(buffer, text.c_str(), text.size() + 1);
    return static_cast<unsigned>(text.size());
}

unsigned PosixWindowsDirectory(char *buffer, unsigned size) {
    const char *dir = Setting(kWindowsDirSetting);
    return CopyOut(dir ? dir : kDefaultWindowsDir, buffer, size);
}

int PosixUserName(char *buffer, unsigned long *size) {
    std::string name;
    if (const char *v = Setting(kUserNameSetting)) {
        name = v;
    } else if (const passwd *pw = getpwuid(geteuid())) {
        name = pw->pw_name;
    } else if (const char *u = Setting("USER")) {
        name = u;
    }
    if (name.empty() || name.size() + 1 > *size) return 0;
    memcpy(buffer, name.c_str(), name.size() + 1);
    *size = static_cast<unsigned long>(name.size() + 1);
    return 1;
}

int PosixOsMajorVersion(unsigned long *major) {
    const char *v = Setting(kOsMajorSetting);
    if (!v) {
        *major = kDefaultOsMajor;
        return 1;
    }
    char *end = nullptr;
    errno = 0;
    unsigned long value = strtoul(v, &end, 10);
    if (errno != 0 || end == v || *end != '\0') return 0;
    *major = value;
    return 1;
}

int PosixAccessCode(char *buffer, size_t size) {
    const char *code = getenv(kAccessCodeSetting);
    if (!code) return -1;
    size_t n = strlen(code);
    if (n + 1 > size) return -1;
    memcpy(buffer, code, n + 1);
    return static_cast<int>(n);
}

const char *TlsEnvironmentName(TlsSettingName name) {
    switch (name) {
    case TLS_SETTING_ON:
        return kTlsSetting;
    case TLS_SETTING_SERVER_NAME:
        return kTlsServerNameSetting;
    case TLS_SETTING_CA_FILE:
        return kTlsCaFileSetting;
    case TLS_SETTING_CLIENT_CERT:
        return kTlsClientCertSetting;
    case TLS_SETTING_CLIENT_KEY:
        return kTlsClientKeySetting;
    }
    return nullptr;
}

int PosixTlsSetting(TlsSettingName name, char *buffer, size_t size) {
    const char *env = TlsEnvironmentName(name);
    const char *text = env ? Setting(env) : nullptr;
    if (!text) return -1;
    size_t n = strlen(text);
    if (n + 1 > size || n > 0x7FFFFFFF) return -2;
    memcpy(buffer, text, n + 1);
    return static_cast<int>(n);
}

int PosixTimeoutSetting(unsigned long *seconds) {
    const char *text = Setting(kTimeoutSetting);
    if (!text) return 0;
    return ParseTimeoutSeconds(text, seconds) ? 1 : -1;
}

// --- Paths --------------------------------------------------------------

// Paths go through the drive map shared with the stand-in toolkit
// (drive_map.h).
std::string MapPath(const char *path) { return MapDrivePath(path); }

bool PosixPathExists(const char *path) {
    std::string p = MapPath(path);
    return !p.empty() && ::access(p.c_str(), F_OK) == 0;
}

int OpenMapped(const char *path, int flags, mode_t mode) {
    std::string p = MapPath(path);
    if (p.empty()) {
        errno = ENOENT;
        return -1;
    }
    int fd;
    do {
        fd = ::open(p.c_str(), flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

int PosixFileOpenRead(const char *path) { return OpenMapped(path, O_RDONLY, 0); }

int PosixFileOpenWrite(const char *path) {
    // Private keys live in these files: readable and writable by the owner
    // only.
    return OpenMapped(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
}

int PosixFileOpenNew(const char *path) {
    return OpenMapped(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
}

int PosixFileSize(int fd, uint32_t *size) {
    struct stat st;
    if (::fstat(fd, &st) != 0 || st.st_size < 0 || st.st_size > 0xFFFFFFFFLL) return -1;
    *size = static_cast<uint32_t>(st.st_size);
    return 0;
}

int PosixFileRead(int fd, void *bytes, unsigned count) {
    ssize_t n;
    do {
        n = ::read(fd, bytes, count);
    } while (n < 0 && errno == EINTR);
    return n < 0 ? -1 : static_cast<int>(n);
}

int PosixFileWrite(int fd, const void *bytes, unsigned count) {
    ssize_t n;
    do {
        n = ::write(fd, bytes, count);
    } while (n < 0 && errno == EINTR);
    return n < 0 ? -1 : static_cast<int>(n);
}

int PosixFileCommit(int fd) { return ::fsync(fd); }
int PosixFileClose(int fd) { return ::close(fd); }

bool PosixFileReplace(const char *from, const char *to) {
    std::string f = MapPath(from), t = MapPath(to);
    if (f.empty() || t.empty()) return false;
    return ::rename(f.c_str(), t.c_str()) == 0;
}

// A rename is in the directory's own blocks: only an fsync of the
// directory puts it on the disk.
int PosixDirectoryCommit(const char *path) {
    std::string p = MapPath(path);
    if (p.empty()) return -1;
    int fd;
    do {
        fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return -1;
    int synced = ::fsync(fd);
    ::close(fd);
    return synced == 0 ? 0 : -1;
}

int PosixDirectoryCreate(const char *path) {
    std::string p = MapPath(path);
    return !p.empty() && ::mkdir(p.c_str(), 0700) == 0;
}

int PosixFileDelete(const char *path) {
    std::string p = MapPath(path);
    struct stat st;
    // DeleteFileA removes files only, never directories.
    if (p.empty() || ::lstat(p.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return 0;
    return ::unlink(p.c_str()) == 0;
}

int PosixDirectoryRemove(const char *path) {
    std::string p = MapPath(path);
    return !p.empty() && ::rmdir(p.c_str()) == 0;
}

// --- Time ---------------------------------------------------------------

void PosixPause(unsigned milliseconds) {
    timespec ts;
    ts.tv_sec = milliseconds / 1000;
    ts.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

void PosixLocalNow(DateTime *now) {
    time_t t = time(nullptr);
    tm local;
    localtime_r(&t, &local);
    now->year = local.tm_year + 1900;
    now->month = local.tm_mon + 1;
    now->day = local.tm_mday;
    now->hour = local.tm_hour;
    now->minute = local.tm_min;
    now->second = local.tm_sec > 59 ? 59 : local.tm_sec;
}

const TavPlatform kPosixPlatform = {
    .socketStartup = PosixSocketStartup,
    .socketCleanup = PosixSocketCleanup,
    .socketCreate = PosixSocketCreate,
    .socketPrepare = PosixSocketPrepare,
    .socketConnect = PosixSocketConnect,
    .socketSend = PosixSocketSend,
    .socketRecv = PosixSocketRecv,
    .socketClose = PosixSocketClose,
    .tlsStart = PosixTlsStart,
    .diagnostic = PosixDiagnostic,
    .inetAddr = PosixInetAddr,
    .hostToNetShort = PosixHtons,
    .hostToNetLong = PosixHtonl,
    .netToHostLong = PosixNtohl,
    .windowsDirectory = PosixWindowsDirectory,
    .userName = PosixUserName,
    .osMajorVersion = PosixOsMajorVersion,
    .accessCode = PosixAccessCode,
    .timeoutSetting = PosixTimeoutSetting,
    .tlsSetting = PosixTlsSetting,
    .pathExists = PosixPathExists,
    .fileOpenRead = PosixFileOpenRead,
    .fileOpenWrite = PosixFileOpenWrite,
    .fileOpenNew = PosixFileOpenNew,
    .fileSize = PosixFileSize,
    .fileRead = PosixFileRead,
    .fileWrite = PosixFileWrite,
    .fileCommit = PosixFileCommit,
    .fileClose = PosixFileClose,
    .fileReplace = PosixFileReplace,
    .directoryCommit = PosixDirectoryCommit,
    .directoryCreate = PosixDirectoryCreate,
    .fileDelete = PosixFileDelete,
    .directoryRemove = PosixDirectoryRemove,
    .pause = PosixPause,
    .localNow = PosixLocalNow,
};

}  // namespace

const TavPlatform &SystemPlatform() { return kPosixPlatform; }

std::string HostPath(const std::string &path) { return MapDrivePath(path.c_str()); }

std::vector<SettingInForce> StoreSettingsInForce() {
    auto inForce = [](const char *name, const std::string &otherwise) {
        const char *v = Setting(name);
        return SettingInForce{name, v ? std::string(v) : "not set: " + otherwise};
    };
    return {
        inForce(kDriveRootSetting, std::string("$HOME") + kDriveRootUnderHome),
        inForce(kWindowsDirSetting, kDefaultWindowsDir),
        inForce(kUserNameSetting, "the effective user's name"),
        inForce(kOsMajorSetting, std::to_string(kDefaultOsMajor)),
    };
}

std::string AccessCodeSources() { return kAccessCodeSetting; }

std::string TlsSettingSources(TlsSettingName name) {
    const char *env = TlsEnvironmentName(name);
    return env ? env : "TLS setting";
}

}  // namespace tav
