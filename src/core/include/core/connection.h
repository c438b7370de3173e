/*
 * SPDX-License-Identifier: Apache-2.0
 *
 * connection.h - the connection to the certificate server, the toolkit's
 * context and the handshake: the operations behind TAV_Connect, TAV_Init
 * and TAV_Disconnect.
 */
#ifndef TAV_CONNECTION_H
#define TAV_CONNECTION_H

#include "core/progress.h"
#include "protocol/exchange.h"

namespace tav {

// The steps of ConnectToServer.
enum ConnectStep {
    CONNECT_STARTING,    // the socket layer's start-up
    CONNECT_CREATING,    // closing an open connection, creating the socket
    CONNECT_CONNECTING,  // the socket exists: the address and the connect
};

// Opens the TCP connection into serverSocket: 1, or 0 after recording
// ERR_SOCKET_STARTUP, ERR_SOCKET_CREATE or ERR_CONNECT.
int ConnectToServer(const char *address, int port, Progress *progress);

// Starts the toolkit's context and makes the handshake.  The server's
// reply (kept until unload), or null; any reply but "OK" records
// ERR_HANDSHAKE.
const char *InitSession();

// The steps of DisconnectFromServer.
enum DisconnectStep {
    DISCONNECT_RELEASING,  // the toolkit and the socket layer
    DISCONNECT_CLOSING,    // the socket's close
};

// Releases the toolkit, undoes one socket-layer start-up, closes
// serverSocket and sets it to 0.  Always 1; records nothing.
int DisconnectFromServer(Progress *progress);

// Sets serverSocket to 0 without closing it: after a close that did not
// finish, the handle may already name nothing of ours.
void ForgetConnection() noexcept;

// One exchange on serverSocket; an empty Reply when it failed.  When a
// wait ran out of time the connection is closed and serverSocket set to 0.
Reply ServerExchange(const char *payload, RequestKind command);

}  // namespace tav

#endif  // TAV_CONNECTION_H
