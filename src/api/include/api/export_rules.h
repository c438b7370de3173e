/*
 * SPDX-License-Identifier: Apache-2.0
 *
 * export_rules.h - what each export gives the host when an exception ends
 * it: one rule per step of its operation (one rule when all steps end
 * alike).
 *
 * The result is the export's failure result.  The code is the
 * operation's own code for the step reached; where that step has none of
 * its own (a toolkit call whose message could not be copied, the password
 * checks), ERR_INPUT.  A toolkit failure whose message cannot be copied
 * thus reaches the host as the step's code instead of the toolkit's.
 */
#ifndef TAV_API_EXPORT_RULES_H
#define TAV_API_EXPORT_RULES_H

#include "api/guard.h"
#include "certops/certops.h"
#include "certops/renewal.h"
#include "core/client_state.h"
#include "core/connection.h"
#include "core/outcome.h"

namespace tav {

// TAV_Connect, by ConnectStep.  Once its socket exists, the socket is
// closed and serverSocket left 0, as after a refused connect.
inline constexpr ExportRule<int> kConnectRules[] = {
    /* CONNECT_STARTING   */ {0, ERR_SOCKET_STARTUP, nullptr},
    /* CONNECT_CREATING   */ {0, ERR_SOCKET_CREATE, nullptr},
    /* CONNECT_CONNECTING */ {0, ERR_CONNECT, CloseConnection},
};

inline constexpr ExportRule<const char *> kInitRules[] = {
    {nullptr, ERR_HANDSHAKE, nullptr},
};

// TAV_Disconnect, by DisconnectStep: still 1 and nothing recorded, and no
// connection afterwards.
inline constexpr ExportRule<int> kDisconnectRules[] = {
    /* DISCONNECT_RELEASING */ {1, 0, CloseConnection},
    /* DISCONNECT_CLOSING   */ {1, 0, ForgetConnection},
};

inline constexpr ExportRule<const char *> kGetCertRules[] = {
    {nullptr, ERR_FETCH, nullptr},
};

inline constexpr ExportRule<const char *> kSetCertRules[] = {
    {nullptr, ERR_SEND, nullptr},
};

inline constexpr ExportRule<const char *> kLocalDelCertRules[] = {
    {nullptr, ERR_INPUT, nullptr},
};

inline constexpr ExportRule<int> kDelCertRules[] = {
    {0, 0, nullptr},
};

inline constexpr ExportRule<const char *> kVerifyPasswordRules[] = {
    {nullptr, ERR_INPUT, nullptr},
};

// TAV_ChangePassword, by ChangePasswordStep: the download's and the
// upload's codes, as their own failures give.
inline constexpr ExportRule<const char *> kChangePasswordRules[] = {
    /* CHANGE_DOWNLOADING */ {nullptr, ERR_FETCH, nullptr},
    /* CHANGE_PROTECTING  */ {nullptr, ERR_INPUT, nullptr},
    /* CHANGE_UPLOADING   */ {nullptr, ERR_REGISTER, nullptr},
};

// TAV_IsCertNew, by RenewalStep.  After a renewal the certificate was
// renewed: a failure is the upload's (4), never "select again" (6).  The
// toolkit's expiry check is switched on again by the check itself.
inline constexpr ExportRule<int> kIsCertNewRules[] = {
    /* RENEWAL_CHECKING  */ {RENEW_SELECT_FAILED, ERR_INPUT, nullptr},
    /* RENEWAL_UPLOADING */ {RENEW_UPLOAD_FAILED, ERR_REGISTER, nullptr},
};

// The readers of the outcome cannot throw; they go through the guard all
// the same, so that no export is left outside it.
inline constexpr ExportRule<int> kGetErrorCodeRules[] = {
    {0, 0, nullptr},
};

inline constexpr ExportRule<const char *> kGetErrorMsgRules[] = {
    {nullptr, 0, nullptr},
};

}  // namespace tav

#endif  // TAV_API_EXPORT_RULES_H
