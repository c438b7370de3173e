// SPDX-License-Identifier: Apache-2.0
// connection.cpp - the operations behind TAV_Connect, TAV_Init and
// TAV_Disconnect: the TCP connection to the certificate server, the
// toolkit's context and the handshake with the access code.
//
// Mend: each connect, send and receive waits at most the installation's
// time limit (TAV_TIMEOUT_SECONDS, else TimeoutSeconds in the registry;
// 60 s when unset or invalid; 0 waits for ever), so a server that
// accepts and never answers cannot hang the host.
//
// Mend: with the installation's TLS setting on (tls_settings.h), the
// connection is made secure inside TAV_Connect, and a handshake or a
// certificate check that fails is a failed connection attempt (1001,
// serverSocket back to 0, nothing sent).  A TLS setting that is set but
// malformed fails it too, with the code of a configuration error
// (ERR_HANDSHAKE, as a missing access code gives TAV_Init), before the
// connect.  There is no fall-back to a plain connection.  The reason
// goes to ClientState's connection record.  With the setting off, nothing
// differs from a plain connection but the one settings read.
#include <string.h>

#include "core/access_code.h"
#include "core/client_state.h"
#include "core/connection.h"
#include "core/kept_text.h"
#include "core/outcome.h"
#include "core/tls_settings.h"
#include "platform/secret.h"
#include "platform/platform.h"
#include "platform/settings.h"
#include "protocol/exchange.h"
#include "toolkit/sk_toolkit.h"

namespace tav {

namespace {

constexpr char kRefusedAfterHandshake[] =
    "TLS: the server refused the connection after the handshake (it may require a client "
    "certificate, or not accept the one given)";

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

    s.connectFailure.clear();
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
    // A secure attempt's reason goes to the host's diagnostic hook as well;
    // a plain one's does not, so that with TLS off no call differs.
    bool secure = false;
    auto fail = [&](std::string reason, int32_t code = ERR_CONNECT) {
        SetOutcome(code);
        os.socketClose(s.serverSocket);
        s.serverSocket = 0;
        s.connectFailure = std::move(reason);
        if (secure) os.diagnostic(s.connectFailure.c_str());
        return 0;
    };
    // Read at every connect too.  A TLS setting that is set but malformed
    // is a configuration error, reported as the access code's are
    // (ERR_HANDSHAKE, nothing sent), but here, where the setting is read:
    // the attempt fails before anything reaches the network, for a plain
    // connection would be the one thing the setting forbids.
    TlsConfig tls;
    std::string reason;
    if (!LoadTlsSettings(&tls, &reason)) {
        secure = true;
        return fail("TLS setting: " + reason, ERR_HANDSHAKE);
    }
    secure = tls.on;
    if (os.socketPrepare(s.serverSocket, limit) < 0) {
        return fail("the socket cannot be prepared for its time limit");
    }
    int connected = os.socketConnect(s.serverSocket, netAddress, netPort, limit);
    if (connected < 0) {
        return fail(connected == kSocketTimedOut ? "the connection attempt ran out of time"
                                                 : "the connection attempt failed");
    }
    if (tls.on) {
        TlsParameters parameters{
            tls.serverName.c_str(), netAddress,           netPort, tls.caFile.c_str(),
            tls.clientCert.c_str(), tls.clientKey.c_str()};
        // Room for the certificate's subject, the name expected and why.
        char why[768] = "";
        if (os.tlsStart(s.serverSocket, &parameters, why, sizeof why) < 0) {
            why[sizeof why - 1] = '\0';
            return fail(std::string("TLS: ") + (why[0] ? why : "the handshake failed"));
        }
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

    // With TLS 1.3 a server that refuses the client (its certificate, or
    // the lack of one) says so only now, at the first read: the
    // connection attempt failed, as a refused handshake does.
    if (reply.refused()) {
        SetOutcome(ERR_CONNECT);
        s.connectFailure = kRefusedAfterHandshake;
        Platform().diagnostic(kRefusedAfterHandshake);
        return nullptr;
    }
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
// until the host connects again.  A secure connection the server refused
// at the first read is closed the same way.
Reply ServerExchange(const char *payload, RequestKind command) {
    ClientState &s = State();
    Reply reply = Exchange(s.serverSocket, payload, command);
    if (reply.timedOut() || reply.refused()) {
        Platform().socketClose(s.serverSocket);
        s.serverSocket = 0;
    }
    return reply;
}

}  // namespace tav
