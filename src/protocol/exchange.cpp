// exchange.cpp - framing of one request and its reply over serverSocket.
#include "protocol/exchange.h"

#include <limits.h>
#include <string.h>

#include <new>

#include "core/client_state.h"
#include "core/secret.h"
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

// Mend: a send or receive that ran out of time closes the connection
// (serverSocket back to 0), although any other failed exchange leaves it
// as it is.  The server may still answer later, and that late reply would
// be read as the answer to the next request: after a timed-out fetch for
// one user, the next download would write that user's certificate for
// another.  Winsock also leaves a socket's state undefined after a time
// limit ran out.  Later calls then fail as they do without a connection,
// until the host connects again.
int CloseOnTimeout(int result) {
    if (result == kSocketTimedOut) {
        ClientState &state = State();
        Platform().socketClose(state.serverSocket);
        state.serverSocket = 0;
    }
    return result;
}

bool SendRequest(SocketHandle s, const char *payload, RequestKind command) {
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
    if (CloseOnTimeout(os.socketSend(s, header, 4)) != 4) return false;
    return CloseOnTimeout(os.socketSend(s, body.bytes.get(), bodyLength)) == bodyLength;
}

}  // namespace

// Compatibility: a failed exchange leaves the connection undrained; hosts reconnect to resync.
Reply Exchange(const char *payload, RequestKind command) {
    const TavPlatform &os = Platform();
    SocketHandle s = State().serverSocket;
    if (!SendRequest(s, payload, command)) return Reply();

    // Compatibility: the old client read the length field in one piece; servers send it whole.
    // The length field comes in one recv; one that arrives in pieces is not
    // completed.
    unsigned char header[4];
    if (CloseOnTimeout(os.socketRecv(s, header, 4)) != 4) return Reply();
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
        int got =
            CloseOnTimeout(os.socketRecv(s, buffer.get() + r, static_cast<int>(m - r)));
        if (got == 0) break;
        if (got < 0 || static_cast<uint32_t>(got) > m - r) return Reply();
        r += static_cast<uint32_t>(got);
    }
    return Reply(std::move(buffer), m);
}

// Compatibility: whole texts to the first zero, byte for byte: servers answer exactly "OK".
bool ReplyIs(const Reply &reply, const char *expected) {
    return reply && strcmp(reply.text(), expected) == 0;
}

// Each distinct text is kept once: a host that asks for the same folder or
// gets the same reply again and again gets the same pointer each time, and
// the memory held until unload grows only with the distinct texts.
const char *KeepText(const char *text) {
    auto &kept = State().keptReplies;
    std::string_view wanted(text);
    auto it = kept.find(wanted);
    if (it == kept.end()) it = kept.emplace(wanted).first;
    return it->c_str();
}

const char *KeepReply(Reply reply) { return KeepText(reply.text()); }

}  // namespace tav
