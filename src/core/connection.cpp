// SPDX-License-Identifier: Apache-2.0
// connection.cpp - the operations behind TAV_Connect, TAV_Init and
// TAV_Disconnect: the TCP connection to the certificate server, the
// toolkit's context and the handshake with the access code.
//
// Mend: each connect, send and receive waits at most the installation's
// time limit (TAV_TIMEOUT_SECONDS, else TimeoutSeconds in the registry;
// 60 s when unset or invalid; 0 waits for ever), so a server that
// accepts and never answers cannot hang the host.
#include <string.h>

#include "core/access_code.h"
#include "core/client_state.h"
#include "core/connection.h"
#include "core/kept_text.h"
#include "core/outcome.h"
#include "platform/secret.h"
#include "platform/platform.h"
#include "platform/settings.h"
#include "protocol/exchange.h"
#include "toolkit/sk_toolkit.h"

namespace tav {

namespace {

// The default (platform/settings.h) is also taken for a setting that is no
// valid number: a typing error must neither fail every connection nor make
// them wait for ever.
unsigned TimeLimitSeconds() {
    unsigned long seconds = 0;
    if (Platform().timeoutSetting(&seconds) != 1 || seconds > kMaxTimeoutSeconds) {
        return kDefaultTimeoutSeconds;
    }
    return static_cast<unsigned>(seconds);
}

}  // namespace

int ConnectToServer(const char *address, int port, Progress *progress) {
    const TavPlatform &os = Platform();
    ClientState &s = State();

    // Compatibility: a start on every connect, undone only by TAV_Disconnect; hosts pair the two.
    progress->Reach(CONNECT_STARTING);
    if (os.socketStartup() != 0) {
        SetOutcome(ERR_SOCKET_STARTUP);
        return 0;
    }
    progress->Reach(CONNECT_CREATING);
    // Mend: an open connection used to be replaced without being closed
    // (and a failed connect forgot it as well), so a host that retried
    // while its server restarted ran out of sockets.  It is closed before
    // the new socket replaces it; once replaced it was unreachable anyway.
    CloseConnection();
    s.serverSocket = os.socketCreate();
    // Compatibility: the invalid-socket value stays in serverSocket, as hosts of the old library saw.
    if (s.serverSocket == kInvalidSocket) {
        SetOutcome(ERR_SOCKET_CREATE);
        return 0;
    }
    progress->Reach(CONNECT_CONNECTING);
    // Read at every connect, as the access code is at every handshake.
    unsigned limit = TimeLimitSeconds();
    // Compatibility: the low 16 bits of the port, a dotted address only; hosts pass them as before.
    uint16_t netPort = os.hostToNetShort(static_cast<uint16_t>(port & 0xFFFF));
    uint32_t netAddress = os.inetAddr(address ? address : "");
    // A socket that cannot take its time limit is given up like a refused
    // connection: using it could hang the host.  A connect that runs out of
    // time is reported as a refused one.
    if (os.socketPrepare(s.serverSocket, limit) < 0 ||
        os.socketConnect(s.serverSocket, netAddress, netPort, limit) < 0) {
        SetOutcome(ERR_CONNECT);
        os.socketClose(s.serverSocket);
        s.serverSocket = 0;
        return 0;
    }
    return 1;
}

const char *InitSession() {
    ClientState &s = State();
    s.toolkitContext = ToolkitContext{};
    if (sk_if_cert_InitContextApp(&s.toolkitContext, 0, 0) < 0) {
        ReportToolkitError();
        return nullptr;
    }

    char code[64];
    bool haveCode = LoadAccessCode(code, sizeof code);
    if (!haveCode) {
        WipeMemory(code, sizeof code);
        SetOutcome(ERR_HANDSHAKE);
        return nullptr;
    }
    Reply reply = ServerExchange(code, REQ_HELLO);
    WipeMemory(code, sizeof code);

    if (!reply) {
        SetOutcome(ERR_HANDSHAKE);
        return nullptr;
    }
    // Compatibility: a refusal still hands its text out; hosts compare the result with "OK".
    if (!ReplyIs(reply, "OK")) SetOutcome(ERR_HANDSHAKE);
    return KeepReply(std::move(reply));
}

// Compatibility: always 1 and nothing recorded; hosts call it unconditionally.
int DisconnectFromServer(Progress *progress) {
    const TavPlatform &os = Platform();
    ClientState &s = State();
    progress->Reach(DISCONNECT_RELEASING);
    sk_if_CleanUp(0);
    os.socketCleanup();
    progress->Reach(DISCONNECT_CLOSING);
    os.socketClose(s.serverSocket);
    s.serverSocket = 0;
    return 1;
}

void ForgetConnection() noexcept { State().serverSocket = 0; }

// Mend: a send or receive that ran out of time closes the connection
// (serverSocket back to 0), although any other failed exchange leaves it
// as it is.  The server may still answer later, and that late reply would
// be read as the answer to the next request: after a timed-out fetch for
// one user, the next download would write that user's certificate for
// another.  Winsock also leaves a socket's state undefined after a time
// limit ran out.  Later calls then fail as they do without a connection,
// until the host connects again.
Reply ServerExchange(const char *payload, RequestKind command) {
    ClientState &s = State();
    Reply reply = Exchange(s.serverSocket, payload, command);
    if (reply.timedOut()) {
        Platform().socketClose(s.serverSocket);
        s.serverSocket = 0;
    }
    return reply;
}

}  // namespace tav
