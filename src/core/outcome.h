/*
 * outcome.h - the outcome table and the two ways an outcome is recorded.
 *
 * A failure path records exactly one outcome (a code and a message) and
 * returns its failure result at once.  Messages are code page 949 bytes and
 * are never interpreted as formats.
 */
#ifndef TAV_OUTCOME_H
#define TAV_OUTCOME_H

#include <stdint.h>

namespace tav {

enum OutcomeCode : int32_t {
    ERR_CONNECT = 1001,
    ERR_SOCKET_STARTUP = 1002,
    ERR_SOCKET_CREATE = 1003,
    ERR_SEND = 1101,
    ERR_REGISTER = 1102,
    ERR_FETCH = 1103,
    ERR_WRITE_KEY = 1104,
    ERR_WRITE_CERT = 1105,
    ERR_INPUT = 1106,
    ERR_READ_FILES = 1110,
    ERR_HANDSHAKE = 1111,
    INFO_EXPIRED = 1113,
    INFO_VALID = 1114,
    TOOLKIT_CODE_2501 = 2501,
};

struct OutcomeEntry {
    int32_t code;
    const char *message;  // code page 949
};

// Every outcome of the library's own, in code order.
extern const OutcomeEntry kOutcomeTable[];
extern const int kOutcomeTableSize;

// The fixed message of one of the library's own codes; null for others.
const char *OutcomeMessage(int32_t code);

// "성공하였습니다.": the text local removal leaves in lastMessage.
extern const char kSuccessText[];

// Records one of the library's own outcomes with the given text.
void SetOutcome(int32_t code, const char *text);
// Records one of the library's own outcomes with its table message.
void SetOutcome(int32_t code);

// Records the toolkit's last failure: its message first (copied at once, a
// toolkit may reuse its buffer), then its code.
void ReportToolkitError();
// The variant that asks for the code first; returns the code recorded.
int32_t ReportToolkitErrorCodeFirst();

}  // namespace tav

#endif  // TAV_OUTCOME_H
