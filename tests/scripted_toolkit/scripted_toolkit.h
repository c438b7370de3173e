/*
 * SPDX-License-Identifier: Apache-2.0
 *
 * scripted_toolkit.h - control of the scripted certificate toolkit.
 *
 * The scripted toolkit is a library named SKComdIF that implements the
 * thirteen toolkit functions from a script: per function, the result, the
 * code and message that the two getters report afterwards, and the bytes
 * a converter hands out.  It records the latest calls (at most 256, so
 * that a long-running host does not grow without bound) with their
 * arguments, including the CertSelect as it was when the call was made.
 *
 * The control interface is plain C so that it crosses a DLL boundary.
 */
#ifndef TAV_SCRIPTED_TOOLKIT_H
#define TAV_SCRIPTED_TOOLKIT_H

#include "toolkit/sk_toolkit.h"

#ifdef __cplusplus
extern "C" {
#endif

enum SkFunction {
    SK_INIT_CONTEXT,   /* sk_if_cert_InitContextApp   */
    SK_CLEANUP,        /* sk_if_CleanUp               */
    SK_SET_SELECT,     /* sk_if_CertSetSelectExt      */
    SK_PRESET_CONTEXT, /* sk_if_cert_preset_context   */
    SK_CHANGE_PWD,     /* sk_if_CertManager_ChangePWD */
    SK_VERIFY,         /* sk_if_VerifyPassword        */
    SK_CERT_NEW,       /* sk_if_CertManager_CertNew   */
    SK_CERT_EXTRACT,   /* sk_if_CertExtract           */
    SK_EXPIRE_SKIP,    /* sk_if_SetExipreCheckSkip    */
    SK_PEM2BIN,        /* sk_if_PEM2BIN               */
    SK_BIN2PEM,        /* sk_if_BIN2PEM               */
    SK_GET_MESSAGE,    /* sk_if_GetLastErrorMsg       */
    SK_GET_CODE,       /* sk_if_GetLastErrorCode      */
    SK_FUNCTION_COUNT
};

/* What one call does. */
typedef struct SkStep {
    int result;               /* the value returned                          */
    int setsError;            /* nonzero: the call sets the last error       */
    int errorCode;            /* ... to this code                            */
    const char *errorMessage; /* ... and this message (null: no message)     */
    /* Output bytes, copied when the step is scripted:
     *   SK_PEM2BIN: the bytes handed out;  SK_BIN2PEM: the text handed out;
     *   SK_SET_SELECT: copied into certData, count into certDataLen;
     *   SK_CERT_EXTRACT: copied into validTo (no zero added);
     *   SK_VERIFY: copied into resultArea.
     * With no bytes scripted the converters hand out their input. */
    const unsigned char *bytes;
    unsigned count;
} SkStep;

/* One recorded call. */
typedef struct SkCall {
    int function;               /* an SkFunction                               */
    long long args[3];          /* integer arguments in order (mode, options,
                                 count, skip, the two context ints)          */
    const char *text;           /* PEM2BIN: the PEM text passed                */
    const unsigned char *bytes; /* BIN2PEM, CERT_EXTRACT: the bytes passed   */
    unsigned count;
    int hasSelect;              /* the call took a CertSelect ...              */
    CertSelect select;          /* ... which held this at the time             */
    const void *selectPointer;  /* the CertSelect pointer passed             */
    const void *contextPointer; /* the ToolkitContext pointer passed          */
} SkCall;

/* Quirks of real toolkits that the library must survive. */
enum SkQuirk {
    /* sk_if_GetLastErrorCode overwrites the buffer the message was handed
     * out in: a caller must copy the message before asking for the code. */
    SK_QUIRK_CODE_CLOBBERS_MESSAGE = 1,
    /* every call other than the two getters clears the last error. */
    SK_QUIRK_CALLS_RESET_ERROR = 2,
    /* unscripted converters do real PEM framing and base64, the select
     * reads the folder's certificate from the store, the parser reads its
     * notAfter (see passthrough.h); also on with SKSCRIPT_PASSTHROUGH=1. */
    SK_MODE_PASSTHROUGH = 4
};

/* Everything succeeds (context calls 0, others 1), no error, no quirks,
 * and the call log is emptied. */
SK_API void SK_CALL skscript_reset(void);
/* The behaviour of every later call of fn (until reset). */
SK_API void SK_CALL skscript_set(int fn, const SkStep *step);
/* A behaviour for the next call of fn only; queued steps run first, in
 * order. */
SK_API void SK_CALL skscript_queue(int fn, const SkStep *step);
SK_API void SK_CALL skscript_set_quirks(int quirks);
/* The current last error, as the getters would report it. */
SK_API void SK_CALL skscript_set_error(int code, const char *message);
/* The calls recorded since the reset, oldest first (index 0); when more
 * were made than the record keeps, the latest ones. */
SK_API int SK_CALL skscript_call_count(void);
SK_API const SkCall *SK_CALL skscript_call(int index);
/* How many calls since the reset the record no longer holds. */
SK_API long long SK_CALL skscript_dropped_calls(void);
/* Blocks the converters handed out and not yet released. */
SK_API int SK_CALL skscript_live_blocks(void);

#ifdef __cplusplus
}
#endif

#endif /* TAV_SCRIPTED_TOOLKIT_H */
