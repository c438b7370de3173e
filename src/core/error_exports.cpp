// error_exports.cpp - the exported functions that read the outcome, and
// TAV_DelCert, which is kept for compatibility and does nothing.
#include "tav_client.h"

#include "core/client_state.h"

extern "C" {

TAV_API int TAV_CALL TAV_GetErrorCode(void) { return tav::State().lastErrorCode; }

TAV_API const char *TAV_CALL TAV_GetErrorMsg(void) { return tav::State().publishedMessage(); }

// Reads nothing, touches nothing, records nothing: its 0 is no failure.
TAV_API int TAV_CALL TAV_DelCert(void) { return 0; }

}  // extern "C"
