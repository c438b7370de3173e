// SPDX-License-Identifier: Apache-2.0
// exports.cpp - the twelve exported functions.  Each is its operation run
// through the guard with its rules (export_rules.h); nothing else of the
// library is reachable from the host.
#include <iterator>

#include "api/export_rules.h"
#include "api/guard.h"
#include "certops/certops.h"
#include "certops/local_removal.h"
#include "certops/renewal.h"
#include "certops/select_text.h"
#include "core/client_state.h"
#include "core/connection.h"
#include "tav_client.h"

using tav::Guarded;
using tav::Progress;

// One rule for every step of the operations that report their steps.
static_assert(std::size(tav::kConnectRules) == tav::CONNECT_CONNECTING + 1);
static_assert(std::size(tav::kDisconnectRules) == tav::DISCONNECT_CLOSING + 1);
static_assert(std::size(tav::kChangePasswordRules) == tav::CHANGE_UPLOADING + 1);
static_assert(std::size(tav::kIsCertNewRules) == tav::RENEWAL_UPLOADING + 1);

extern "C" {

TAV_API int TAV_CALL TAV_Connect(const char *address, int port) TAV_NOEXCEPT {
    return Guarded(tav::kConnectRules,
                   [&](Progress &p) { return tav::ConnectToServer(address, port, &p); });
}

TAV_API const char *TAV_CALL TAV_Init(void) TAV_NOEXCEPT {
    return Guarded(tav::kInitRules, [](Progress &) { return tav::InitSession(); });
}

TAV_API int TAV_CALL TAV_Disconnect(void) TAV_NOEXCEPT {
    return Guarded(tav::kDisconnectRules,
                   [](Progress &p) { return tav::DisconnectFromServer(&p); });
}

TAV_API const char *TAV_CALL TAV_GetCert(const char *userId) TAV_NOEXCEPT {
    return Guarded(tav::kGetCertRules, [&](Progress &) { return tav::GetCertificate(userId); });
}

TAV_API const char *TAV_CALL TAV_SetCert(const char *userId, const char *folderName,
                                         const char *password) TAV_NOEXCEPT {
    return Guarded(tav::kSetCertRules,
                   [&](Progress &) { return tav::SetCertificate(userId, folderName, password); });
}

// Compatibility: the user ID argument is never read; hosts pass anything.
TAV_API const char *TAV_CALL TAV_LocalDelCert(const char * /*userId*/,
                                              const char *folderName) TAV_NOEXCEPT {
    return Guarded(tav::kLocalDelCertRules, [&](Progress &) {
        return tav::RemoveLocalCertificate(tav::HostText(folderName));
    });
}

// Reads nothing, touches nothing, records nothing: its 0 is no failure.
// Compatibility: does nothing and returns 0; hosts still call it at its ordinal.
TAV_API int TAV_CALL TAV_DelCert(void) TAV_NOEXCEPT {
    return Guarded(tav::kDelCertRules, [](Progress &) { return 0; });
}

TAV_API const char *TAV_CALL TAV_VerifyPassword(const char *folderName,
                                                const char *password) TAV_NOEXCEPT {
    return Guarded(tav::kVerifyPasswordRules,
                   [&](Progress &) { return tav::VerifyPassword(folderName, password); });
}

TAV_API const char *TAV_CALL TAV_ChangePassword(const char *userId, const char *oldPassword,
                                                const char *newPassword) TAV_NOEXCEPT {
    return Guarded(tav::kChangePasswordRules, [&](Progress &p) {
        return tav::ChangePassword(userId, oldPassword, newPassword, &p);
    });
}

TAV_API int TAV_CALL TAV_IsCertNew(const char *userId, const char *folderName,
                                   const char *password) TAV_NOEXCEPT {
    return Guarded(tav::kIsCertNewRules, [&](Progress &p) {
        return tav::RenewalCheck(userId, folderName, password, &p);
    });
}

TAV_API int TAV_CALL TAV_GetErrorCode(void) TAV_NOEXCEPT {
    return Guarded(tav::kGetErrorCodeRules,
                   [](Progress &) { return static_cast<int>(tav::State().lastErrorCode); });
}

TAV_API const char *TAV_CALL TAV_GetErrorMsg(void) TAV_NOEXCEPT {
    return Guarded(tav::kGetErrorMsgRules,
                   [](Progress &) { return tav::State().publishedMessage(); });
}

}  // extern "C"
