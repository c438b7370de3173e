/*
 * SPDX-License-Identifier: Apache-2.0
 *
 * fake_platform.h - a recording, fault-injecting platform table for tests.
 *
 * While a FakePlatform is installed, every platform call is recorded with
 * its arguments and can be made to fail.  Sockets are entirely scripted:
 * what each send call accepts, and the bytes each recv call delivers, in
 * chosen pieces.  System answers (Windows directory, user, version, access
 * code, now) are settings.  File and directory calls pass through to the
 * operating system's own table (tests point it at a temporary store) unless
 * a fault is injected.
 */
#ifndef TAV_TESTS_FAKE_PLATFORM_H
#define TAV_TESTS_FAKE_PLATFORM_H

#include <stdint.h>

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace tavtest {

enum class Op {
    SocketStartup,
    SocketCleanup,
    SocketCreate,
    SocketPrepare,
    SocketConnect,
    SocketSend,
    SocketRecv,
    SocketClose,
    TlsStart,
    Diagnostic,
    InetAddr,
    HostToNetShort,
    HostToNetLong,
    NetToHostLong,
    WindowsDirectory,
    UserName,
    OsMajorVersion,
    AccessCode,
    TimeoutSetting,
    TlsSetting,
    PathExists,
    FileOpenRead,
    FileOpenWrite,
    FileOpenNew,
    FileSize,
    FileRead,
    FileWrite,
    FileCommit,
    FileClose,
    FileReplace,
    DirectoryCommit,
    DirectoryCreate,
    FileDelete,
    DirectoryRemove,
    Pause,
    LocalNow,
};

const char *OpName(Op op);

// Calls that cannot fail on any platform (pure conversions, the clock, the
// pause); the fault sweep passes over them.
bool OpCanFail(Op op);

struct PlatformCall {
    Op op;
    std::string path;                  // file and directory calls: the path (first)
    std::string path2;                 // FileReplace: the target
    std::vector<unsigned char> bytes;  // SocketSend / FileWrite: the bytes offered
    long long count = 0;               // the count asked for (send, recv, read, write);
                                       // SocketPrepare / SocketConnect: the time limit
    long long handle = 0;              // socket handle or descriptor
    uint32_t address = 0;              // SocketConnect
    uint16_t port = 0;                 // SocketConnect (network order)
    // TlsStart: the parameters (the port in `port`); TlsSetting: the
    // setting's name in `count`; Diagnostic: the line in `path`.
    std::string serverName, caFile, clientCert, clientKey;
    bool failed = false;  // a fault was injected into this call
};

class FakePlatform {
  public:
    FakePlatform();   // installs itself
    ~FakePlatform();  // puts the previous table back

    FakePlatform(const FakePlatform &) = delete;
    FakePlatform &operator=(const FakePlatform &) = delete;

    // --- Settings ---
    std::string windowsDirectory = "C:\\WINDOWS";
    std::string userName = "kim";
    std::optional<unsigned long> osMajor = 10;  // nullopt: the query fails
    std::optional<std::string> accessCode = std::string("ABCDEFGHI");
    // What timeoutSetting answers: 1 (with timeoutSeconds), 0 (none
    // configured) or -1 (configured, not valid).
    int timeoutFound = 0;
    unsigned long timeoutSeconds = 0;
    tav::DateTime now{2026, 6, 15, 12, 0, 0};
    // The transport security settings that are set (none by default: TLS
    // off), and those set but unreadable (tlsSetting's -2).
    std::map<tav::TlsSettingName, std::string> tlsSettings;
    std::set<tav::TlsSettingName> tlsUnreadable;

    // --- Sockets ---
    // Each recv delivers at most one piece (and at most the count asked
    // for; the rest of the piece stays for the next recv).  With no piece
    // left, recv reports the peer closed (0), or recvAfterEnd if set.
    void QueueRecv(const std::string &bytes);
    void QueueRecvPieces(const std::vector<std::string> &pieces);
    // A reply frame: 4-byte big-endian length and the body, as one piece.
    void QueueReply(const std::string &body);
    // The recv that reaches this point of the queue finds its time limit
    // run out (kSocketTimedOut); what is queued after it arrives late.
    void QueueRecvTimeout();
    int recvAfterEnd = 0;
    // Results of the next send calls (consumed in order); without one, a
    // send accepts everything.  tav::kSocketTimedOut: its time ran out.
    std::deque<int> sendResults;
    bool connectRefused = false;
    // tlsStart: the handshake or the certificate check fails with this
    // reason.  After a tlsStart that succeeds, send and recv go on as
    // scripted: the scripted bytes are those inside the session.
    bool tlsFails = false;
    std::string tlsFailureReason = "scripted handshake failure";
    // The recv that reaches this point of the queue finds the secure
    // connection refused by the peer (kSocketRefused).
    void QueueRecvRefused();
    // What a send or recv into which a fault is injected returns: -1 (a
    // broken connection), or tav::kSocketRefused as a secure connection's
    // does before the first reply.
    int socketFault = -1;
    bool connectTimesOut = false;
    std::string RecvLeft() const;  // bytes still waiting on the connection

    // --- Faults ---
    // The n-th call (1-based, counting only calls that can fail) fails.
    void FailNthCall(int n) { failNth_ = n; }
    // Every call of op fails (times < 0) or the next `times` calls do.
    void FailOp(Op op, int times = -1) { failOps_[op] = times; }
    // A result instead of the call (e.g. a short write count).
    void OverrideResult(Op op, long long value, int times = -1);
    // Runs before every call is made (the pure conversions of byte order
    // aside), with the call as recorded; it may throw, as a platform call
    // that allocates could.
    std::function<void(const PlatformCall &)> beforeCall;

    // --- What happened ---
    const std::vector<PlatformCall> &Calls() const { return calls_; }
    std::vector<PlatformCall> CallsOf(Op op) const;
    int CountOf(Op op) const;
    // Ops of every recorded call, in order, as names.
    std::vector<std::string> OpSequence() const;
    int FallibleCallCount() const { return fallibleCalls_; }
    bool FaultHit() const { return faultHit_; }
    void ClearCalls() { calls_.clear(); }

    // The handle the fake hands out for sockets.
    static constexpr tav::SocketHandle kSocket = 0x5151;

    // --- Internals used by the table's slots ---
    static FakePlatform *Current();
    PlatformCall &Begin(Op op);
    bool ShouldFail(Op op, PlatformCall &call);
    void Observe(const PlatformCall &call);
    bool TakeOverride(Op op, long long *value);
    struct Piece {
        std::string bytes;
        bool timesOut = false;  // a wait that runs out, not bytes
        bool refused = false;   // a secure connection refused, not bytes
    };
    std::deque<Piece> recvPieces_;

  private:
    const tav::TavPlatform *previous_;
    std::vector<PlatformCall> calls_;
    std::map<Op, int> failOps_;
    std::map<Op, std::pair<long long, int>> overrides_;
    int failNth_ = 0;
    int fallibleCalls_ = 0;
    bool faultHit_ = false;
};

// Big-endian 4-byte length field followed by the body.
std::string Frame(const std::string &body);
// The bytes the library must send for a request.
std::string RequestFrame(unsigned char command, const std::string &payload);

}  // namespace tavtest

#endif  // TAV_TESTS_FAKE_PLATFORM_H
