/*
 * tav_client.h - the interface of TAV_Client, the certificate client library.
 *
 * TAV_Client keeps a workstation's NPKI certificates (one folder per
 * certificate holding signCert.der, signPri.key and CaPubs) on a central
 * certificate server and moves them between that server and the local store.
 *
 * The rules a host lives by:
 *
 *  - Texts.  Every text argument and every text result is a zero-terminated
 *    byte string in the Korean ANSI code page 949.  A null text argument is
 *    treated as the empty text.
 *
 *  - Ownership.  The library owns everything it returns; the host never frees
 *    a result.  Lifetimes:
 *      * the texts returned by TAV_Init, TAV_GetCert, TAV_SetCert and
 *        TAV_ChangePassword stay valid until the library is unloaded;
 *      * the text returned by TAV_VerifyPassword stays valid until the next
 *        call of TAV_VerifyPassword, TAV_ChangePassword, TAV_IsCertNew or
 *        TAV_SetCert;
 *      * the texts returned by TAV_GetErrorMsg and TAV_LocalDelCert stay
 *        valid until the library next records a message; copy them before
 *        the next call.
 *
 *  - Outcomes.  A function reports failure through its result (null, 0, or
 *    a TAV_IsCertNew case).  After a failure, TAV_GetErrorCode and
 *    TAV_GetErrorMsg tell what went wrong.  Successes record nothing, so the
 *    code and message of an earlier failure stay readable; read them only
 *    after a failure result (or after TAV_IsCertNew returned 0 or 3).
 *    TAV_GetErrorMsg returns null until the first outcome is recorded.
 *
 *  - Threads.  The library keeps one state for the whole process and takes
 *    no locks: call it from one thread at a time.  Calls that talk to the
 *    server block until the server answers.
 *
 *  - Order.  TAV_Connect, TAV_Init, any certificate operations,
 *    TAV_Disconnect; the host may connect again afterwards.
 *
 *  - Calling convention.  On Windows every function is __cdecl (the caller
 *    removes the arguments) and is exported undecorated, with ordinals 1 to
 *    12 in the alphabetical order of the names.
 */
#ifndef TAV_CLIENT_H
#define TAV_CLIENT_H

#if defined(_WIN32)
#  define TAV_CALL __cdecl
#  if defined(TAV_CLIENT_BUILDING)
#    define TAV_API __declspec(dllexport)
#  else
#    define TAV_API __declspec(dllimport)
#  endif
#else
#  define TAV_CALL
#  if defined(TAV_CLIENT_BUILDING)
#    define TAV_API __attribute__((visibility("default")))
#  else
#    define TAV_API
#  endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Results of TAV_IsCertNew. */
#define TAV_RENEW_NOT_DUE        0 /* more than 30 days left; nothing done     */
#define TAV_RENEW_DONE           1 /* renewed and stored on the server         */
#define TAV_RENEW_FAILED         2 /* the renewal failed                       */
#define TAV_RENEW_EXPIRED        3 /* expired more than 30 days ago            */
#define TAV_RENEW_UPLOAD_FAILED  4 /* renewed locally, the upload failed       */
#define TAV_RENEW_TOOLKIT_2501   5 /* the toolkit answered with its code 2501  */
#define TAV_RENEW_SELECT_FAILED  6 /* the certificate could not be selected    */

/* Connects to the certificate server: address in dotted IPv4 notation, the
 * TCP port in the low 16 bits of port.  1 when connected, 0 on failure. */
TAV_API int TAV_CALL TAV_Connect(const char *address, int port);

/* Starts the certificate toolkit and introduces the client to the server.
 * Returns the server's reply ("OK" when accepted; any other text is a
 * refusal), or null when the toolkit cannot start or no reply came. */
TAV_API const char *TAV_CALL TAV_Init(void);

/* Releases the toolkit and closes the connection.  Always 1. */
TAV_API int TAV_CALL TAV_Disconnect(void);

/* Downloads the user's certificate into the local store.  Returns the name
 * of the certificate folder written, or null. */
TAV_API const char *TAV_CALL TAV_GetCert(const char *userId);

/* Uploads the local certificate folder to the server under userId.  Returns
 * the server's reply "OK", or null. */
TAV_API const char *TAV_CALL TAV_SetCert(const char *userId, const char *folderName,
                                         const char *password);

/* Removes a certificate folder from the local store; an empty folderName
 * removes the folder of the last download.  userId is not read.  Returns the
 * success text, or null. */
TAV_API const char *TAV_CALL TAV_LocalDelCert(const char *userId, const char *folderName);

/* Kept for compatibility: does nothing and returns 0, which is not a failure
 * report (the outcome is left as it was). */
TAV_API int TAV_CALL TAV_DelCert(void);

/* Checks that password opens the private key of the local folder.  Returns a
 * text describing the certificate, or null. */
TAV_API const char *TAV_CALL TAV_VerifyPassword(const char *folderName, const char *password);

/* Downloads the user's certificate, protects its key with newPassword and
 * stores it on the server again.  Returns the server's reply "OK", or null. */
TAV_API const char *TAV_CALL TAV_ChangePassword(const char *userId, const char *oldPassword,
                                                const char *newPassword);

/* Checks how near the local certificate is to its expiry and renews it when
 * it is within 30 days of it.  Returns one of the TAV_RENEW_ cases. */
TAV_API int TAV_CALL TAV_IsCertNew(const char *userId, const char *folderName,
                                   const char *password);

/* The code of the last recorded outcome; 0 before any. */
TAV_API int TAV_CALL TAV_GetErrorCode(void);

/* The message of the last recorded outcome; null before any. */
TAV_API const char *TAV_CALL TAV_GetErrorMsg(void);

#ifdef __cplusplus
}
#endif

#endif /* TAV_CLIENT_H */
