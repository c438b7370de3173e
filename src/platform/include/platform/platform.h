/*
 * SPDX-License-Identifier: Apache-2.0
 *
 * platform.h - the operating-system layer.
 *
 * Every operating-system service the library uses is one slot of
 * TavPlatform, in the manner of SQLite's VFS.  The core calls only through
 * Platform(); the Win32 implementation fills the table with the real calls,
 * the POSIX implementation is a stand-in that lets the library run on
 * Linux, and the tests swap in a recording, fault-injecting table.
 *
 * Slots carry meanings, not raw flag values: "open for reading,
 * untranslated" is one slot, and each implementation passes its own
 * numbers.  Paths are the library's Windows texts (code page 949); the
 * POSIX stand-in maps them onto its drive root.
 */
#ifndef TAV_PLATFORM_H
#define TAV_PLATFORM_H

#include <stddef.h>
#include <stdint.h>

namespace tav {

// A socket handle as the platform's socket layer hands it out.  0 means "no
// connection" to the library and kInvalidSocket "creation failed"; no real
// socket has either value.
using SocketHandle = uintptr_t;
constexpr SocketHandle kInvalidSocket = ~static_cast<SocketHandle>(0);

// What socketConnect, socketSend and socketRecv report when their time
// limit ran out, so that a caller can tell a silent server from a broken
// connection.  Every other failure is -1.
constexpr int kSocketTimedOut = -2;

// What socketSend and socketRecv report on a secure connection whose peer
// turned it down after the handshake had seemed to succeed: before the
// first byte of a reply arrived, the peer sent a fatal alert or dropped the
// connection.  With TLS 1.3 a server that refuses the client's certificate
// (or its lack of one) says so only here, at the client's first read.
constexpr int kSocketRefused = -3;

// The transport security settings, each read as text.  The environment
// names (settings.h) and the registry's value names differ; the meaning
// of each is one.
enum TlsSettingName : int {
    TLS_SETTING_ON,           // "1" on, "0" or not set: off
    TLS_SETTING_SERVER_NAME,  // the name the server's certificate must carry
    TLS_SETTING_CA_FILE,      // a PEM file of the CAs to trust instead of the system's
    TLS_SETTING_CLIENT_CERT,  // POSIX: a PEM certificate file; Win32: a SHA-1 thumbprint
    TLS_SETTING_CLIENT_KEY,   // POSIX: the PEM key file of that certificate
};

// What tlsStart is given: checked settings, each "" when not set.
struct TlsParameters {
    const char *serverName;  // "": the address must be an IP subject-alternative name
    uint32_t address;        // the server's IPv4 address, network byte order
    uint16_t port;           // the server's TCP port, network byte order
    const char *caFile;      // "": the system's trusted CAs
    const char *clientCert;  // "": no client certificate
    const char *clientKey;
};

// The longest time limit a setting may ask for, in seconds: the most whose
// milliseconds still fit a signed 32-bit count, as Winsock takes them.
constexpr unsigned long kMaxTimeoutSeconds = 2147483;

// Reads a time-limit setting written as text: true with *seconds set when
// the text is a whole decimal number from 0 to kMaxTimeoutSeconds and
// nothing else (no sign, no blanks).
bool ParseTimeoutSeconds(const char *text, unsigned long *seconds);

// A naive local date-time: no time zone, no daylight-saving rule.
struct DateTime {
    int year;
    int month;   // 1..12
    int day;     // 1..31
    int hour;    // 0..23
    int minute;  // 0..59
    int second;  // 0..59
};

struct TavPlatform {
    // --- Socket layer ---------------------------------------------------
    // WSAStartup(2.2): 0 when the socket layer is ready.
    int (*socketStartup)();
    // WSACleanup; undoes one start-up.
    void (*socketCleanup)();
    // socket(AF_INET, SOCK_STREAM, 0): a handle, or kInvalidSocket.
    SocketHandle (*socketCreate)();
    // Readies a new socket for exchanges: small sends leave at once
    // (TCP_NODELAY), and each send and receive waits at most `seconds`
    // (0: as long as the system does).  0 on success, negative on failure.
    int (*socketPrepare)(SocketHandle s, unsigned seconds);
    // connect() to an IPv4 address and port, both in network byte order,
    // waiting at most `seconds` (0: as long as the system does): 0 or more
    // on success, kSocketTimedOut when the time ran out, -1 on any other
    // failure.  The socket is left in blocking mode.
    int (*socketConnect)(SocketHandle s, uint32_t address, uint16_t port, unsigned seconds);
    // send(s, bytes, count, 0): bytes accepted, kSocketTimedOut when the
    // socket's time limit ran out, -1 on any other error.
    int (*socketSend)(SocketHandle s, const void *bytes, int count);
    // recv(s, area, count, 0): bytes delivered (at most count), 0 when the
    // peer closed, kSocketTimedOut when the socket's time limit ran out, -1
    // on any other error.
    int (*socketRecv)(SocketHandle s, void *area, int count);
    // closesocket, after ending a secure connection's session.
    void (*socketClose)(SocketHandle s);
    // Makes a connected socket a secure one (TLS 1.2 or later): the
    // handshake, the check of the server's certificate chain against the
    // trusted CAs and of its name (or address) against the parameters, and
    // the client's certificate when one is given.  Each wait is bounded by
    // the socket's time limit.  0 on success: from then on socketSend and
    // socketRecv on s carry the protocol's bytes inside the session, with
    // the same results as on a plain socket (and kSocketRefused).  -1 on
    // failure, with a reason for the library's record in reason (a
    // zero-terminated text, cut to size).
    int (*tlsStart)(SocketHandle s, const TlsParameters *parameters, char *reason, size_t size);
    // Hands one line of English text (no secret) to the host's diagnostic
    // hook (diagnostics.h) when the host's executable exports one, and
    // does nothing otherwise.  Never fails.
    void (*diagnostic)(const char *line);
    // inet_addr: a dotted IPv4 text to an address in network byte order.
    uint32_t (*inetAddr)(const char *text);
    uint16_t (*hostToNetShort)(uint16_t value);
    uint32_t (*hostToNetLong)(uint32_t value);
    uint32_t (*netToHostLong)(uint32_t value);

    // --- System information ---------------------------------------------
    // GetWindowsDirectoryA(buffer, size): the length of the text, 0 on
    // failure.
    unsigned (*windowsDirectory)(char *buffer, unsigned size);
    // GetUserNameA(buffer, &size): nonzero on success.
    int (*userName)(char *buffer, unsigned long *size);
    // GetVersionExA with a 148-byte OSVERSIONINFOA: nonzero on success, the
    // major version in *major.
    int (*osMajorVersion)(unsigned long *major);
    // The installation's client access code: its length, copied into buffer
    // with a terminating zero, or -1 when none is configured or it does not
    // fit.
    int (*accessCode)(char *buffer, size_t size);
    // The installation's time limit on each socket wait: 1 with *seconds
    // set (at most kMaxTimeoutSeconds), 0 when none is configured, -1 when
    // one is configured but is no valid number of seconds.
    int (*timeoutSetting)(unsigned long *seconds);
    // One transport security setting: its length, copied into buffer with
    // a terminating zero; -1 when it is not set (or set to nothing); -2
    // when it is set but does not fit, or cannot be read as text.
    int (*tlsSetting)(TlsSettingName name, char *buffer, size_t size);

    // --- Descriptor-level files -----------------------------------------
    // _access(path, 0) == 0: something (file or directory) exists there.
    bool (*pathExists)(const char *path);
    // _open read-only, untranslated: a descriptor, or -1.
    int (*fileOpenRead)(const char *path);
    // _open write-only, untranslated, created when missing, emptied when
    // present, readable and writable when created: a descriptor, or -1.
    int (*fileOpenWrite)(const char *path);
    // As fileOpenWrite, but only when nothing exists at the path yet
    // (exclusive creation, for temporary files): a descriptor, or -1.
    int (*fileOpenNew)(const char *path);
    // _fstat: the file's size in *size; negative on failure.
    int (*fileSize)(int fd, uint32_t *size);
    // _read / _write: bytes moved, -1 on error.
    int (*fileRead)(int fd, void *bytes, unsigned count);
    int (*fileWrite)(int fd, const void *bytes, unsigned count);
    // _commit: flush to disk.
    int (*fileCommit)(int fd);
    // _close.
    int (*fileClose)(int fd);
    // MoveFileExA(from, to, REPLACE_EXISTING | WRITE_THROUGH): true when the
    // file now stands at "to".
    bool (*fileReplace)(const char *from, const char *to);
    // Makes the renames into a directory survive a power cut: on POSIX an
    // fsync of the directory; on Win32 nothing is left to do (fileReplace
    // writes through) and it succeeds.  0 on success, -1 on failure.
    int (*directoryCommit)(const char *path);

    // --- Directories and removal ----------------------------------------
    // CreateDirectoryA(path, no attributes): nonzero on success.
    int (*directoryCreate)(const char *path);
    // DeleteFileA: nonzero on success.
    int (*fileDelete)(const char *path);
    // RemoveDirectoryA: nonzero when the (empty) directory was removed.
    int (*directoryRemove)(const char *path);

    // --- Time -----------------------------------------------------------
    // Sleep(milliseconds).
    void (*pause)(unsigned milliseconds);
    // The current local date-time.
    void (*localNow)(DateTime *now);
};

// The table in use: the operating system's own unless a test swapped it.
const TavPlatform &Platform();

// Puts a table in place and returns the one it replaces.  Null restores the
// operating system's own table.
const TavPlatform *SetPlatform(const TavPlatform *table);

// The operating system's own table (Win32 or the POSIX stand-in).
const TavPlatform &SystemPlatform();

}  // namespace tav

#endif  // TAV_PLATFORM_H
