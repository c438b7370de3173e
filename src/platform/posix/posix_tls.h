// SPDX-License-Identifier: Apache-2.0
// posix_tls.h - TLS sessions over the POSIX table's sockets (OpenSSL 3).
// Private to the POSIX table: nothing of OpenSSL shows here.
#ifndef TAV_POSIX_TLS_H
#define TAV_POSIX_TLS_H

#include <stddef.h>

#include "platform/platform.h"

namespace tav {

class TlsSession;

// The handshake and the checks on the connected socket fd (blocking, its
// time limits set): the session, or null with the reason in reason.
TlsSession *TlsSessionStart(int fd, const TlsParameters &parameters, char *reason, size_t size);
// As socketSend and socketRecv, inside the session.
int TlsSessionSend(TlsSession *session, const void *bytes, int count);
int TlsSessionRecv(TlsSession *session, void *area, int count);
// Ends the session (a close_notify when the connection still allows it)
// and releases it; the socket itself stays open.
void TlsSessionEnd(TlsSession *session);
// Releases the session without a word to the peer (at exit, when the
// socket is left to the process's end).
void TlsSessionDrop(TlsSession *session);
// Releases what all sessions share (at exit, after the last session).
void TlsProcessEnd();

}  // namespace tav

#endif  // TAV_POSIX_TLS_H
