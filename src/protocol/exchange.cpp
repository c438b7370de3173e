// SPDX-License-Identifier: Apache-2.0
// exchange.cpp - framing of one request and its reply over a socket.
#include "protocol/exchange.h"

#include <limits.h>
#include <string.h>

#include <new>

#include "platform/secret.h"
#include "platform/platform.h"

namespace tav {

namespace {

// The request body is wiped when released: the handshake's access code
// goes out through here.
struct WipedBuffer {
    std::unique_ptr<unsigned char[]> bytes;
    size_t count = 0;
    ~WipedBuffer() {
        if (bytes) WipeMemory(bytes.get(), count);
    }
};

// A send or receive that ran out of time, or that found a secure
// connection refused; Exchange then gives up at once with a reply that
// says so.
struct Waits {
    bool timedOut = false;
    bool refused = false;
    int operator()(int result) {
        if (result == kSocketTimedOut) timedOut = true;
        if (result == kSocketRefused) refused = true;
        return result;
    }
};

bool SendRequest(SocketHandle s, const char *payload, RequestKind command, Waits &watch) {
    const TavPlatform &os = Platform();
    size_t n = payload ? strlen(payload) : 0;
    if (n >= static_cast<size_t>(INT_MAX) || n >= 0xFFFFFFFFu) return false;
    int bodyLength = static_cast<int>(n + 1);

    uint32_t lengthField = os.hostToNetLong(static_cast<uint32_t>(bodyLength));
    unsigned char header[4];
    memcpy(header, &lengthField, sizeof header);

    WipedBuffer body;
    body.bytes.reset(new (std::nothrow) unsigned char[n + 1]);
    if (!body.bytes) return false;
    body.count = n + 1;
    body.bytes[0] = static_cast<unsigned char>(command);
    if (n) memcpy(body.bytes.get() + 1, payload, n);

    // Compatibility: servers made for the old client read the length and the body as two sends.
    // Header and body go out in two calls; a short send is not continued.
    if (watch(os.socketSend(s, header, 4)) != 4) return false;
    return watch(os.socketSend(s, body.bytes.get(), bodyLength)) == bodyLength;
}

}  // namespace

// Compatibility: a failed exchange leaves the connection undrained; hosts reconnect to resync.
Reply Exchange(SocketHandle s, const char *payload, RequestKind command) {
    const TavPlatform &os = Platform();
    Waits watch;
    auto failed = [&watch] {
        if (watch.refused) return Reply::Refused();
        return watch.timedOut ? Reply::TimedOut() : Reply();
    };
    if (!SendRequest(s, payload, command, watch)) return failed();

    // Compatibility: the old client read the length field in one piece; servers send it whole.
    // The length field comes in one recv; one that arrives in pieces is not
    // completed.
    unsigned char header[4];
    if (watch(os.socketRecv(s, header, 4)) != 4) return failed();
    uint32_t lengthField;
    memcpy(&lengthField, header, sizeof lengthField);
    uint32_t m = os.netToHostLong(lengthField);
    if (m == 0) return Reply();

    // Compatibility: the old client waited here; servers and hosts are paced against that wait.
    os.pause(kReplyPauseMilliseconds);

    if (m > kMaxReplyLength) return Reply();
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[m + 1]());
    if (!buffer) return Reply();

    // Never ask for more than is still missing, so no byte of a later reply
    // is consumed.  A close mid-body ends the reply where the data ended.
    uint32_t r = 0;
    while (r < m) {
        int got = watch(os.socketRecv(s, buffer.get() + r, static_cast<int>(m - r)));
        if (got == 0) break;
        if (got < 0 || static_cast<uint32_t>(got) > m - r) return failed();
        r += static_cast<uint32_t>(got);
    }
    return Reply(std::move(buffer), m);
}

// Compatibility: whole texts to the first zero, byte for byte: servers answer exactly "OK".
bool ReplyIs(const Reply &reply, const char *expected) {
    return reply && strcmp(reply.text(), expected) == 0;
}

}  // namespace tav
