/*
 * SPDX-License-Identifier: Apache-2.0
 *
 * outcome.h - the outcome table and the two ways an outcome is recorded.
 *
 * A failure path records exactly one outcome (a code and a message) and
 * returns its failure result at once.  Messages are code page 949 bytes and
 * are never interpreted as formats.
 */
#ifndef TAV_OUTCOME_H
#define TAV_OUTCOME_H

#include <stdint.h>

#include "tav_client.h"

namespace tav {

// The published codes under the names the library uses inside.
enum OutcomeCode : int32_t {
    ERR_CONNECT = TAV_ERR_CONNECT,
    ERR_SOCKET_STARTUP = TAV_ERR_SOCKET_STARTUP,
    ERR_SOCKET_CREATE = TAV_ERR_SOCKET_CREATE,
    ERR_SEND = TAV_ERR_SEND,
    ERR_REGISTER = TAV_ERR_REGISTER,
    ERR_FETCH = TAV_ERR_FETCH,
    ERR_WRITE_KEY = TAV_ERR_WRITE_KEY,
    ERR_WRITE_CERT = TAV_ERR_WRITE_CERT,
    ERR_INPUT = TAV_ERR_INPUT,
    ERR_READ_FILES = TAV_ERR_READ_FILES,
    ERR_HANDSHAKE = TAV_ERR_HANDSHAKE,
    INFO_EXPIRED = TAV_INFO_EXPIRED,
    INFO_VALID = TAV_INFO_VALID,
    TOOLKIT_CODE_2501 = TAV_TOOLKIT_CODE_2501,
};

struct OutcomeEntry {
    int32_t code;
    const char *message;  // code page 949
};

// Every outcome of the library's own, in code order.
extern const OutcomeEntry kOutcomeTable[];
extern const int kOutcomeTableSize;

// The fixed message of one of the library's own codes; null for others.
const char *OutcomeMessage(int32_t code) noexcept;

// "성공하였습니다.": the text local removal leaves in lastMessage.
extern const char kSuccessText[];

// Records an outcome with any text (copied, so it may allocate and throw
// std::bad_alloc, leaving the outcome as it was).
void SetOutcome(int32_t code, const char *text);
// Records one of the library's own outcomes with its table message.  It
// allocates nothing and cannot fail: it is what the export guard records
// when everything else has failed.
void SetOutcome(int32_t code) noexcept;

// Records the toolkit's last failure: its message first (copied at once, a
// toolkit may reuse its buffer), then its code.  A message longer than
// lastMessage's room is copied into a larger buffer, which may throw
// std::bad_alloc; the export guard then records the step's own code.
void ReportToolkitError();
// The variant that asks for the code first; returns the code recorded.
int32_t ReportToolkitErrorCodeFirst();

}  // namespace tav

#endif  // TAV_OUTCOME_H
