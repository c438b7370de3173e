// SPDX-License-Identifier: Apache-2.0
// win32_tls.h - TLS sessions over the Win32 table's sockets (Schannel).
// Private to the Win32 table: nothing of Schannel shows here.
#ifndef TAV_WIN32_TLS_H
#define TAV_WIN32_TLS_H

#include <stddef.h>

#include "platform/platform.h"

namespace tav {

class SchannelSession;

// The handshake and the checks on the connected socket s (blocking, its
// time limits set): the session, or null with the reason in reason.
SchannelSession *SchannelStart(SocketHandle s, const TlsParameters &parameters, char *reason,
                               size_t size);
// As socketSend and socketRecv, inside the session.
int SchannelSend(SchannelSession *session, const void *bytes, int count);
int SchannelRecv(SchannelSession *session, void *area, int count);
// Ends the session (a close_notify when the connection still allows it)
// and releases it; the socket itself stays open.
void SchannelEnd(SchannelSession *session);

}  // namespace tav

#endif  // TAV_WIN32_TLS_H
