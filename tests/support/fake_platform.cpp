// SPDX-License-Identifier: Apache-2.0
// fake_platform.cpp - the recording, fault-injecting platform table.
#include "fake_platform.h"

#include <string.h>

#include <stdexcept>

namespace tavtest {

using tav::DateTime;
using tav::SocketHandle;
using tav::TavPlatform;

namespace {

// Puts a table of fake functions in place of the system's platform table, so that tests can see
// and steer each call the library makes. A slot adds a record through Begin, fills in its
// arguments and passes it to ShouldFail or Observe, which run the beforeCall hook. Then it returns
// a fault, a prepared result or the real outcome: sockets and settings are simulated, while file,
// directory and byte order calls go on to the system. The slots are plain functions without an
// object, so they find their FakePlatform through this pointer, which is set from its construction
// to its destruction.
FakePlatform *g_current = nullptr;

// The system's own table, reached directly, so that a slot passing a call on doesn't land in the
// fake again.
const TavPlatform &Os() { return tav::SystemPlatform(); }

// Requires a living FakePlatform, since Current() is null otherwise.
FakePlatform &F() { return *FakePlatform::Current(); }

// Every slot: record the call, then either inject the fault, take an
// override, or behave.
int FakeSocketStartup() {
    auto &c = F().Begin(Op::SocketStartup);
    long long v;
    if (F().ShouldFail(Op::SocketStartup, c)) return 10091;
    // Asked after ShouldFail, so a call that fails by injection doesn't use up an override.
    if (F().TakeOverride(Op::SocketStartup, &v)) return static_cast<int>(v);
    return 0;
}

// A slot that can't report failure calls Observe instead of ShouldFail: the hook still runs, but
// the call isn't counted as fallible.
void FakeSocketCleanup() { F().Observe(F().Begin(Op::SocketCleanup)); }

SocketHandle FakeSocketCreate() {
    auto &c = F().Begin(Op::SocketCreate);
    if (F().ShouldFail(Op::SocketCreate, c)) return tav::kInvalidSocket;
    return FakePlatform::kSocket;
}

int FakeSocketPrepare(SocketHandle s, unsigned seconds) {
    auto &c = F().Begin(Op::SocketPrepare);
    // Arguments go into the record before ShouldFail, because that runs the hook, which would
    // otherwise see a record without them.
    c.handle = static_cast<long long>(s);
    c.count = seconds;
    if (F().ShouldFail(Op::SocketPrepare, c)) return -1;
    return 0;
}

int FakeSocketConnect(SocketHandle s, uint32_t address, uint16_t port, unsigned seconds) {
    auto &c = F().Begin(Op::SocketConnect);
    c.handle = static_cast<long long>(s);
    c.address = address;
    c.port = port;
    c.count = seconds;
    // ShouldFail stands first so that the call is observed and counted even when connectRefused is
    // set.
    if (F().ShouldFail(Op::SocketConnect, c) || F().connectRefused) return -1;
    if (F().connectTimesOut) return tav::kSocketTimedOut;
    return 0;
}

int FakeSocketSend(SocketHandle s, const void *bytes, int count) {
    auto &c = F().Begin(Op::SocketSend);
    c.handle = static_cast<long long>(s);
    c.count = count;
    const unsigned char *b = static_cast<const unsigned char *>(bytes);
    c.bytes.assign(b, b + (count > 0 ? count : 0));
    if (F().ShouldFail(Op::SocketSend, c)) return F().socketFault;
    if (s != FakePlatform::kSocket) return -1;  // no connection
    if (!F().sendResults.empty()) {
        int r = F().sendResults.front();
        F().sendResults.pop_front();
        return r;
    }
    return count;
}

int FakeSocketRecv(SocketHandle s, void *area, int count) {
    auto &c = F().Begin(Op::SocketRecv);
    c.handle = static_cast<long long>(s);
    c.count = count;
    if (F().ShouldFail(Op::SocketRecv, c)) return F().socketFault;
    if (s != FakePlatform::kSocket) return -1;
    auto &pieces = F().recvPieces_;
    while (!pieces.empty() && !pieces.front().timesOut && !pieces.front().refused &&
           pieces.front().bytes.empty()) {
        pieces.pop_front();
    }
    if (pieces.empty()) return F().recvAfterEnd;
    if (pieces.front().timesOut || pieces.front().refused) {
        bool refused = pieces.front().refused;
        pieces.pop_front();
        return refused ? tav::kSocketRefused : tav::kSocketTimedOut;
    }
    std::string &front = pieces.front().bytes;
    size_t n = front.size() < static_cast<size_t>(count) ? front.size()
                                                         : static_cast<size_t>(count);
    memcpy(area, front.data(), n);
    front.erase(0, n);
    if (front.empty()) pieces.pop_front();
    return static_cast<int>(n);
}

void FakeSocketClose(SocketHandle s) {
    auto &c = F().Begin(Op::SocketClose);
    c.handle = static_cast<long long>(s);
    F().Observe(c);
}

int FakeTlsStart(SocketHandle s, const tav::TlsParameters *p, char *reason, size_t size) {
    auto &c = F().Begin(Op::TlsStart);
    c.handle = static_cast<long long>(s);
    c.serverName = p->serverName;
    c.caFile = p->caFile;
    c.clientCert = p->clientCert;
    c.clientKey = p->clientKey;
    c.address = p->address;
    c.port = p->port;
    std::string why;
    if (F().ShouldFail(Op::TlsStart, c)) {
        why = "injected failure";
    } else if (s != FakePlatform::kSocket) {
        why = "no connection";
    } else if (F().tlsFails) {
        why = F().tlsFailureReason;
    } else {
        return 0;
    }
    if (size) {
        size_t n = why.size() < size - 1 ? why.size() : size - 1;
        memcpy(reason, why.data(), n);
        reason[n] = '\0';
    }
    return -1;
}

// Recorded only: the real slot neither fails nor throws, so beforeCall is
// not run for it.
void FakeDiagnostic(const char *line) {
    auto &c = F().Begin(Op::Diagnostic);
    c.path = line ? line : "<null>";
}

int FakeTlsSetting(tav::TlsSettingName name, char *buffer, size_t size) {
    auto &c = F().Begin(Op::TlsSetting);
    c.count = name;
    if (F().ShouldFail(Op::TlsSetting, c) || F().tlsUnreadable.count(name)) return -2;
    auto it = F().tlsSettings.find(name);
    if (it == F().tlsSettings.end() || it->second.empty()) return -1;
    const std::string &text = it->second;
    if (text.size() + 1 > size) return -2;
    memcpy(buffer, text.c_str(), text.size() + 1);
    return static_cast<int>(text.size());
}

uint32_t FakeInetAddr(const char *text) {
    auto &c = F().Begin(Op::InetAddr);
    // A std::string can't be built from a null pointer, so null gets a text of its own in the
    // record.
    c.path = text ? text : "<null>";
    F().Observe(c);
    return Os().inetAddr(text);
}

uint16_t FakeHtons(uint16_t v) {
    // The three byte order slots just record their value: they neither run the hook nor count as
    // fallible.
    F().Begin(Op::HostToNetShort).count = v;
    return Os().hostToNetShort(v);
}
uint32_t FakeHtonl(uint32_t v) {
    F().Begin(Op::HostToNetLong).count = v;
    return Os().hostToNetLong(v);
}
uint32_t FakeNtohl(uint32_t v) {
    F().Begin(Op::NetToHostLong).count = v;
    return Os().netToHostLong(v);
}

unsigned FakeWindowsDirectory(char *buffer, unsigned size) {
    auto &c = F().Begin(Op::WindowsDirectory);
    c.count = size;
    if (F().ShouldFail(Op::WindowsDirectory, c)) return 0;
    const std::string &dir = F().windowsDirectory;
    // Follows the Windows convention: a buffer that is too small returns the size needed with the
    // closing zero, success the length without it. For a name of 10 characters, a buffer of 10
    // returns 11 and one of 11 returns 10.
    if (dir.size() + 1 > size) return static_cast<unsigned>(dir.size() + 1);
    memcpy(buffer, dir.c_str(), dir.size() + 1);
    return static_cast<unsigned>(dir.size());
}

int FakeUserName(char *buffer, unsigned long *size) {
    auto &c = F().Begin(Op::UserName);
    // Here size goes both ways: the room in the buffer on entry, the length with the closing zero
    // on success. It is left alone on failure.
    c.count = static_cast<long long>(*size);
    if (F().ShouldFail(Op::UserName, c)) return 0;
    const std::string &name = F().userName;
    if (name.size() + 1 > *size) return 0;
    memcpy(buffer, name.c_str(), name.size() + 1);
    *size = static_cast<unsigned long>(name.size() + 1);
    return 1;
}

int FakeOsMajorVersion(unsigned long *major) {
    auto &c = F().Begin(Op::OsMajorVersion);
    if (F().ShouldFail(Op::OsMajorVersion, c) || !F().osMajor) return 0;
    *major = *F().osMajor;
    return 1;
}

int FakeAccessCode(char *buffer, size_t size) {
    auto &c = F().Begin(Op::AccessCode);
    if (F().ShouldFail(Op::AccessCode, c) || !F().accessCode) return -1;
    const std::string &code = *F().accessCode;
    // The closing zero has to fit too: a code of 8 characters needs a buffer of 9, and 8 is
    // returned.
    if (code.size() + 1 > size) return -1;
    memcpy(buffer, code.c_str(), code.size() + 1);
    return static_cast<int>(code.size());
}

int FakeTimeoutSetting(unsigned long *seconds) {
    auto &c = F().Begin(Op::TimeoutSetting);
    if (F().ShouldFail(Op::TimeoutSetting, c)) return -1;
    // The seconds are written only when the setting counts as found; with any other result the
    // caller's variable keeps its value.
    if (F().timeoutFound == 1) *seconds = F().timeoutSeconds;
    return F().timeoutFound;
}

bool FakePathExists(const char *path) {
    auto &c = F().Begin(Op::PathExists);
    c.path = path;
    if (F().ShouldFail(Op::PathExists, c)) return false;
    return Os().pathExists(path);
}

int FakeFileOpenRead(const char *path) {
    auto &c = F().Begin(Op::FileOpenRead);
    c.path = path;
    if (F().ShouldFail(Op::FileOpenRead, c)) return -1;
    int fd = Os().fileOpenRead(path);
    // The descriptor is known only after the real open, so the hook, which ran earlier, doesn't
    // see it. A refused open records the negative result.
    c.handle = fd;
    return fd;
}

int FakeFileOpenWrite(const char *path) {
    auto &c = F().Begin(Op::FileOpenWrite);
    c.path = path;
    if (F().ShouldFail(Op::FileOpenWrite, c)) return -1;
    int fd = Os().fileOpenWrite(path);
    c.handle = fd;
    return fd;
}

int FakeFileOpenNew(const char *path) {
    auto &c = F().Begin(Op::FileOpenNew);
    c.path = path;
    if (F().ShouldFail(Op::FileOpenNew, c)) return -1;
    int fd = Os().fileOpenNew(path);
    c.handle = fd;
    return fd;
}

int FakeFileSize(int fd, uint32_t *size) {
    auto &c = F().Begin(Op::FileSize);
    c.handle = fd;
    if (F().ShouldFail(Op::FileSize, c)) return -1;
    return Os().fileSize(fd, size);
}

int FakeFileRead(int fd, void *bytes, unsigned count) {
    auto &c = F().Begin(Op::FileRead);
    c.handle = fd;
    c.count = count;
    long long v;
    if (F().ShouldFail(Op::FileRead, c)) return -1;
    if (F().TakeOverride(Op::FileRead, &v)) {
        unsigned n = v < 0 ? 0 : static_cast<unsigned>(v);
        // Cut to the caller's count, so an override can't make the read run past the buffer.
        if (n > count) n = count;
        int got = Os().fileRead(fd, bytes, n);
        // A positive override really reads that many bytes, so the file position moves along and
        // the buffer holds what the result claims. A negative one is returned as the result, with
        // no bytes read.
        return v < 0 ? static_cast<int>(v) : got;
    }
    return Os().fileRead(fd, bytes, count);
}

int FakeFileWrite(int fd, const void *bytes, unsigned count) {
    auto &c = F().Begin(Op::FileWrite);
    c.handle = fd;
    c.count = count;
    const unsigned char *b = static_cast<const unsigned char *>(bytes);
    if (b) c.bytes.assign(b, b + count);
    long long v;
    if (F().ShouldFail(Op::FileWrite, c)) return -1;
    if (F().TakeOverride(Op::FileWrite, &v)) {
        // A short write: that many bytes reach the file.
        if (v < 0) return static_cast<int>(v);
        // An override of 5 on a write of 64 puts 5 bytes in the file and returns the system's
        // result for them; one above count is cut to count.
        unsigned n = static_cast<unsigned>(v) < count ? static_cast<unsigned>(v) : count;
        return Os().fileWrite(fd, bytes, n);
    }
    return Os().fileWrite(fd, bytes, count);
}

int FakeFileCommit(int fd) {
    auto &c = F().Begin(Op::FileCommit);
    c.handle = fd;
    if (F().ShouldFail(Op::FileCommit, c)) return -1;
    return Os().fileCommit(fd);
}

int FakeFileClose(int fd) {
    auto &c = F().Begin(Op::FileClose);
    c.handle = fd;
    // A failed close still releases the descriptor, as on every platform.
    int r = Os().fileClose(fd);
    // Comes after the real close, so a hook on FileClose runs when the descriptor is already
    // released.
    if (F().ShouldFail(Op::FileClose, c)) return -1;
    return r;
}

bool FakeFileReplace(const char *from, const char *to) {
    auto &c = F().Begin(Op::FileReplace);
    c.path = from;
    c.path2 = to;
    if (F().ShouldFail(Op::FileReplace, c)) return false;
    return Os().fileReplace(from, to);
}

int FakeDirectoryCommit(const char *path) {
    auto &c = F().Begin(Op::DirectoryCommit);
    c.path = path;
    if (F().ShouldFail(Op::DirectoryCommit, c)) return -1;
    return Os().directoryCommit(path);
}

int FakeDirectoryCreate(const char *path) {
    auto &c = F().Begin(Op::DirectoryCreate);
    c.path = path;
    if (F().ShouldFail(Op::DirectoryCreate, c)) return 0;
    return Os().directoryCreate(path);
}

int FakeFileDelete(const char *path) {
    auto &c = F().Begin(Op::FileDelete);
    c.path = path;
    if (F().ShouldFail(Op::FileDelete, c)) return 0;
    return Os().fileDelete(path);
}

int FakeDirectoryRemove(const char *path) {
    auto &c = F().Begin(Op::DirectoryRemove);
    c.path = path;
    if (F().ShouldFail(Op::DirectoryRemove, c)) return 0;
    return Os().directoryRemove(path);
}

void FakePause(unsigned milliseconds) {
    auto &c = F().Begin(Op::Pause);
    c.count = milliseconds;
    F().Observe(c);
}

void FakeLocalNow(DateTime *now) {
    F().Observe(F().Begin(Op::LocalNow));
    *now = F().now;
}

const TavPlatform kFakeTable = {
    .socketStartup = FakeSocketStartup,
    .socketCleanup = FakeSocketCleanup,
    .socketCreate = FakeSocketCreate,
    .socketPrepare = FakeSocketPrepare,
    .socketConnect = FakeSocketConnect,
    .socketSend = FakeSocketSend,
    .socketRecv = FakeSocketRecv,
    .socketClose = FakeSocketClose,
    .tlsStart = FakeTlsStart,
    .diagnostic = FakeDiagnostic,
    .inetAddr = FakeInetAddr,
    .hostToNetShort = FakeHtons,
    .hostToNetLong = FakeHtonl,
    .netToHostLong = FakeNtohl,
    .windowsDirectory = FakeWindowsDirectory,
    .userName = FakeUserName,
    .osMajorVersion = FakeOsMajorVersion,
    .accessCode = FakeAccessCode,
    .timeoutSetting = FakeTimeoutSetting,
    .tlsSetting = FakeTlsSetting,
    .pathExists = FakePathExists,
    .fileOpenRead = FakeFileOpenRead,
    .fileOpenWrite = FakeFileOpenWrite,
    .fileOpenNew = FakeFileOpenNew,
    .fileSize = FakeFileSize,
    .fileRead = FakeFileRead,
    .fileWrite = FakeFileWrite,
    .fileCommit = FakeFileCommit,
    .fileClose = FakeFileClose,
    .fileReplace = FakeFileReplace,
    .directoryCommit = FakeDirectoryCommit,
    .directoryCreate = FakeDirectoryCreate,
    .fileDelete = FakeFileDelete,
    .directoryRemove = FakeDirectoryRemove,
    .pause = FakePause,
    .localNow = FakeLocalNow,
};

}  // namespace

const char *OpName(Op op) {
    static const char *const names[] = {
        "socketStartup",   "socketCleanup",   "socketCreate",
        "socketPrepare",   "socketConnect",   "socketSend",
        "socketRecv",      "socketClose",     "tlsStart",
        "diagnostic",      "inetAddr",        "hostToNetShort",
        "hostToNetLong",   "netToHostLong",   "windowsDirectory",
        "userName",        "osMajorVersion",  "accessCode",
        "timeoutSetting",  "tlsSetting",      "pathExists",
        "fileOpenRead",    "fileOpenWrite",   "fileOpenNew",
        "fileSize",        "fileRead",        "fileWrite",
        "fileCommit",      "fileClose",       "fileReplace",
        "directoryCommit", "directoryCreate", "fileDelete",
        "directoryRemove", "pause",           "localNow",
    };
    static_assert(sizeof names / sizeof names[0] == static_cast<size_t>(Op::LocalNow) + 1,
                  "one name for every Op");
    return names[static_cast<int>(op)];
}

bool OpCanFail(Op op) {
    switch (op) {
    case Op::SocketCleanup:
    case Op::SocketClose:
    case Op::Diagnostic:
    case Op::InetAddr:
    case Op::HostToNetShort:
    case Op::HostToNetLong:
    case Op::NetToHostLong:
    case Op::Pause:
    case Op::LocalNow:
        return false;
    default:
        return true;
    }
}

FakePlatform::FakePlatform() {
    // Thrown before anything is changed, so the first object stays current and its table stays
    // installed.
    if (g_current) throw std::logic_error("one FakePlatform at a time");
    g_current = this;
    previous_ = tav::SetPlatform(&kFakeTable);
}

FakePlatform::~FakePlatform() {
    // The former table goes back first, so that no call can reach a slot once the pointer is null.
    tav::SetPlatform(previous_);
    g_current = nullptr;
}

FakePlatform *FakePlatform::Current() { return g_current; }

// Returns the record inside the log itself, so what a slot fills in later, such as a descriptor,
// shows up in CallsOf.
PlatformCall &FakePlatform::Begin(Op op) {
    calls_.push_back(PlatformCall{});
    calls_.back().op = op;
    return calls_.back();
}

void FakePlatform::Observe(const PlatformCall &call) {
    if (beforeCall) beforeCall(call);
}

// Decides on a fault from two sources, a position among all fallible calls and a count per
// operation, and marks the record when either applies. The hook runs before both, so it can still
// arm a fault for the very call it is watching.
bool FakePlatform::ShouldFail(Op op, PlatformCall &call) {
    Observe(call);
    bool fail = false;
    if (OpCanFail(op)) {
        // Counted before the comparison, so the first fallible call is number 1 and a failNth_ of
        // 0 means no fault.
        ++fallibleCalls_;
        if (failNth_ > 0 && fallibleCalls_ == failNth_) fail = true;
    }
    auto it = failOps_.find(op);
    if (it != failOps_.end() && it->second != 0) {
        fail = true;
        // A positive count runs down with each fault: 2 fails two calls, then the entry stays at 0
        // and has no effect. A negative count isn't reduced and fails each call.
        if (it->second > 0) --it->second;
    }
    if (fail) {
        call.failed = true;
        faultHit_ = true;
    }
    return fail;
}

void FakePlatform::OverrideResult(Op op, long long value, int times) {
    // Replaces an earlier override of the same operation, including what was left of its count.
    overrides_[op] = {value, times};
}

bool FakePlatform::TakeOverride(Op op, long long *value) {
    auto it = overrides_.find(op);
    // A count of 0 is used up. Above 0 it goes down by one per use, below 0 it lasts until it is
    // replaced.
    if (it == overrides_.end() || it->second.second == 0) return false;
    *value = it->second.first;
    if (it->second.second > 0) --it->second.second;
    return true;
}

void FakePlatform::QueueRecv(const std::string &bytes) { recvPieces_.push_back({bytes}); }

void FakePlatform::QueueRecvPieces(const std::vector<std::string> &pieces) {
    // Each string stays a piece of its own, so the test decides where the received stream is
    // split.
    for (const auto &p : pieces) recvPieces_.push_back({p});
}

// Adds the length header, so body is given without one.
void FakePlatform::QueueReply(const std::string &body) { recvPieces_.push_back({Frame(body)}); }

// Carries no bytes and is used up by the one receive that reports the timeout.
void FakePlatform::QueueRecvTimeout() { recvPieces_.push_back({std::string(), true}); }

void FakePlatform::QueueRecvRefused() { recvPieces_.push_back({std::string(), false, true}); }

std::string FakePlatform::RecvLeft() const {
    std::string left;
    // A queued timeout has no bytes and so leaves no trace here.
    for (const auto &p : recvPieces_) left += p.bytes;
    return left;
}

// Returns copies in the order of the calls, so the result doesn't change when further calls are
// recorded.
std::vector<PlatformCall> FakePlatform::CallsOf(Op op) const {
    std::vector<PlatformCall> out;
    for (const auto &c : calls_) {
        if (c.op == op) out.push_back(c);
    }
    return out;
}

int FakePlatform::CountOf(Op op) const { return static_cast<int>(CallsOf(op).size()); }

std::vector<std::string> FakePlatform::OpSequence() const {
    std::vector<std::string> out;
    for (const auto &c : calls_) out.push_back(OpName(c.op));
    return out;
}

std::string Frame(const std::string &body) {
    uint32_t n = static_cast<uint32_t>(body.size());
    std::string f;
    // The length goes first, in four bytes with the highest first, and doesn't count itself: a
    // body of 300 bytes starts with 00 00 01 2C.
    f += static_cast<char>((n >> 24) & 0xFF);
    f += static_cast<char>((n >> 16) & 0xFF);
    f += static_cast<char>((n >> 8) & 0xFF);
    f += static_cast<char>(n & 0xFF);
    return f + body;
}

std::string RequestFrame(unsigned char command, const std::string &payload) {
    // The command byte belongs to the body, so a payload of 4 bytes gives a length of 5. Building
    // the string from a count and a character keeps a command of 0.
    return Frame(std::string(1, static_cast<char>(command)) + payload);
}

}  // namespace tavtest
