/*
 * SPDX-License-Identifier: Apache-2.0
 *
 * tav_client.h - the interface of TAV_Client, the certificate client library.
 *
 * TAV_Client keeps a workstation's NPKI certificates (one folder per
 * certificate holding signCert.der, signPri.key and CaPubs) on a central
 * certificate server and moves them between that server and the local store.
 *
 * What the workstation needs before the first call:
 *
 *  - The toolkit.  TAV_Client.dll imports the certification authority's
 *    toolkit SKComdIF.dll by name: it must lie beside TAV_Client.dll or in a
 *    folder of the DLL search path (PATH), else the DLL does not load.
 *
 *  - Settings.  The library reads no file of its own.  The access code (nine
 *    printable ASCII characters, the one the server expects) comes from the
 *    environment variable TAV_ACCESS_CODE when it is set, else from the
 *    REG_SZ value AccessCode under Software\TAV\Client in HKCU, then in
 *    HKLM (the 32-bit registry view), and is read at each TAV_Init.  The
 *    time limit on the network comes from the same places (see Blocking).
 *    Transport security is off unless TAV_TLS (REG_SZ or REG_DWORD Tls) is
 *    1; then TAV_Connect speaks TLS 1.2 or later and checks the server's
 *    certificate: it must chain to a CA of the PEM file TAV_TLS_CA_FILE
 *    (TlsCaFile), else to one the system trusts, and carry the name
 *    TAV_TLS_SERVER_NAME (TlsServerName), else the address as an IP
 *    subject-alternative name; a client certificate is named by
 *    TlsClientCertificate (a SHA-1 thumbprint in the user's or machine's
 *    store; on Linux the PEM files TAV_TLS_CLIENT_CERT and
 *    TAV_TLS_CLIENT_KEY).  A failed handshake or a certificate not
 *    accepted fails TAV_Connect with TAV_ERR_CONNECT, and a TLS setting
 *    that is set but cannot be used with TAV_ERR_HANDSHAKE (the
 *    configuration error a missing access code gives TAV_Init), before it
 *    connects; either way nothing is sent, never a plain connection.  A
 *    server that refuses the client at its first reply makes TAV_Init fail
 *    with TAV_ERR_CONNECT.  A reconnect resumes the last TLS session with
 *    the same server where it can (on Windows: with TlsServerName set, as
 *    Schannel allows).  Why a secure connection failed is not returned by
 *    any function; a host may receive it through a diagnostic hook its
 *    executable exports (docs/tls.md).  Windows XP has no TLS 1.2: there
 *    every TAV_Connect with TLS on fails (docs/tls.md).
 *    The Linux build reads the environment only.
 *
 *  - The store.  A certificate is downloaded into the per-user store,
 *    C:\Users\<user>\AppData\LocalLow\NPKI\SignKorea\User (Windows Vista
 *    and later, keys of more than 770 bytes), or else the shared store,
 *    C:\Program Files\NPKI\SignKorea\User (on the Windows directory's
 *    drive).  The library makes the User folder and the certificate folders
 *    in them, never the per-user parents: the user's NPKI\SignKorea folder
 *    under LocalLow must exist (the authority's software makes it), else
 *    such a download fails with TAV_ERR_WRITE_KEY.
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
 *        TAV_ChangePassword stay valid until the library is unloaded; each
 *        distinct text is kept once, so a later call that returns the same
 *        text returns the same pointer;
 *      * the text returned by TAV_VerifyPassword stays valid until the next
 *        call of TAV_VerifyPassword, TAV_ChangePassword, TAV_IsCertNew or
 *        TAV_SetCert;
 *      * the texts returned by TAV_GetErrorMsg and TAV_LocalDelCert stay
 *        valid until the library next records a message; copy them before
 *        the next call.
 *
 *  - Outcomes.  A function reports failure through its result (null, 0, or
 *    a TAV_IsCertNew case).  After a failure, TAV_GetErrorCode and
 *    TAV_GetErrorMsg tell what went wrong: one of the TAV_ERR_ and TAV_INFO_
 *    codes below, or a code of the certificate toolkit passed on unchanged.
 *    Successes record nothing, so the code and message of an earlier failure
 *    stay readable; read them only after a failure result (or after
 *    TAV_IsCertNew returned 0 or 3).  TAV_GetErrorMsg returns null until the
 *    first outcome is recorded.  docs/outcomes.md lists every code with its
 *    cause, the functions that record it and what a host should do.
 *
 *  - Threads.  The library keeps one state for the whole process and takes
 *    no locks: call it from one thread at a time.
 *
 *  - Blocking.  TAV_Connect blocks until the connection is made or refused.
 *    TAV_Init, TAV_GetCert, TAV_SetCert, TAV_ChangePassword and
 *    TAV_IsCertNew (when it renews) exchange requests with the server, and
 *    every exchange blocks until the server answers; TAV_IsCertNew also
 *    waits for the certification authority while it renews.  Each connect,
 *    send and receive wait lasts at most the installation's time limit
 *    (TAV_TIMEOUT_SECONDS, else the DWORD TimeoutSeconds under
 *    Software\TAV\Client in HKCU, then HKLM; 60 seconds when unset or
 *    invalid; 0 waits for ever), read at each TAV_Connect.  A connect that
 *    runs out fails like a refused one; a send or receive that runs out
 *    fails its call and closes the connection, so that a late reply is
 *    never taken for the next one: connect again before the next call.
 *    TAV_VerifyPassword, TAV_LocalDelCert, TAV_DelCert, TAV_Disconnect,
 *    TAV_GetErrorCode and TAV_GetErrorMsg never wait for the network.
 *
 *  - Limits a host can trip over.
 *      * Addresses are dotted IPv4 texts ("192.0.2.7"); host names are not
 *        looked up and fail with TAV_ERR_CONNECT.
 *      * Passwords are at most 32 bytes; a longer one is refused with
 *        TAV_ERR_INPUT, even when it is the right password.  Keep new
 *        passwords within 32 bytes too: TAV_ChangePassword accepts a longer
 *        one, but it can never be given as a password afterwards.
 *      * User IDs and folder names must not contain "$", which separates
 *        the fields of a request: the server refuses such an upload (the
 *        host sees TAV_ERR_SEND, or TAV_ERR_REGISTER from TAV_ChangePassword
 *        and TAV_IsCertNew) and finds no certificate for such a user ID
 *        (TAV_ERR_FETCH).  A folder name is one path component (no
 *        backslash, "/" or ":", not only dots and blanks), else
 *        TAV_ERR_INPUT.
 *
 *  - Order.  TAV_Connect, TAV_Init, any certificate operations,
 *    TAV_Disconnect; the host may connect again afterwards.  A TAV_Connect
 *    while connected closes the open connection first (see TAV_Connect for
 *    the one failure that keeps it).  TAV_Init returns the server's reply
 *    text, which is not "OK" when the server refuses the client: compare
 *    the result with "OK", a non-null result is no acceptance.
 *
 *  - Calling convention.  On Windows every function is __cdecl (the caller
 *    removes the arguments) and is exported undecorated, with ordinals 1 to
 *    12 in the alphabetical order of the names.
 */
#ifndef TAV_CLIENT_H
#define TAV_CLIENT_H

/* The version of the library this header describes: the DLL's version
 * resource (FileVersion, ProductVersion) and `tav --version` give the same. */
#define TAV_CLIENT_VERSION       "1.0.0"
#define TAV_CLIENT_VERSION_MAJOR 1
#define TAV_CLIENT_VERSION_MINOR 0
#define TAV_CLIENT_VERSION_PATCH 0

/* The ABI's tables are laid out by hand, values and comments in columns. */
/* clang-format off */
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

/* No function lets an exception out; C++ hosts see them noexcept. */
#ifdef __cplusplus
#  define TAV_NOEXCEPT noexcept
#else
#  define TAV_NOEXCEPT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Outcome codes: what TAV_GetErrorCode returns after a failure.  The
 * message TAV_GetErrorMsg returns with each is given in English; the
 * library's text is Korean (code page 949), see docs/outcomes.md.  A value
 * not listed here is the certificate toolkit's own code, passed on with
 * the toolkit's message. */
#define TAV_ERR_CONNECT          1001 /* TAV_Connect: connecting failed (refused,
                                         unreachable, not a dotted address)      */
#define TAV_ERR_SOCKET_STARTUP   1002 /* TAV_Connect: the socket layer did not
                                         start                                   */
#define TAV_ERR_SOCKET_CREATE    1003 /* TAV_Connect: no socket could be created */
#define TAV_ERR_SEND             1101 /* TAV_SetCert: the server did not store
                                         the certificate (no reply, or not "OK") */
#define TAV_ERR_REGISTER         1102 /* TAV_ChangePassword, TAV_IsCertNew: the
                                         upload to the server failed             */
#define TAV_ERR_FETCH            1103 /* TAV_GetCert, TAV_ChangePassword: no
                                         certificate came from the server (none
                                         for the user, expired, or no reply)     */
#define TAV_ERR_WRITE_KEY        1104 /* TAV_GetCert: the private key file was
                                         not written; TAV_LocalDelCert: a private
                                         key file could not be removed           */
#define TAV_ERR_WRITE_CERT       1105 /* TAV_GetCert: the certificate file was not
                                         written; TAV_LocalDelCert: a certificate
                                         file could not be removed               */
#define TAV_ERR_INPUT            1106 /* any certificate function: an argument
                                         the library refuses (too long, not one
                                         folder name, no folder to remove)       */
#define TAV_ERR_READ_FILES       1110 /* TAV_SetCert: the folder's key or
                                         certificate file could not be read      */
#define TAV_ERR_HANDSHAKE        1111 /* TAV_Init: the server did not accept the
                                         client (no reply, or not "OK"), or no
                                         valid access code; TAV_Connect: a TLS
                                         setting is malformed                    */
#define TAV_INFO_EXPIRED         1113 /* TAV_IsCertNew, result 3: the
                                         certificate expired more than 30 days
                                         ago; not a failure                      */
#define TAV_INFO_VALID           1114 /* TAV_IsCertNew, result 0: more than 30
                                         days left; not a failure                */
#define TAV_TOOLKIT_CODE_2501    2501 /* the toolkit's code that TAV_IsCertNew
                                         answers with TAV_RENEW_TOOLKIT_2501     */

/* Results of TAV_IsCertNew. */
#define TAV_RENEW_NOT_DUE        0 /* more than 30 days left; nothing done     */
#define TAV_RENEW_DONE           1 /* renewed and stored on the server         */
#define TAV_RENEW_FAILED         2 /* the renewal failed                       */
#define TAV_RENEW_EXPIRED        3 /* expired more than 30 days ago            */
#define TAV_RENEW_UPLOAD_FAILED  4 /* renewed locally, the upload failed: the
                                      server still holds the old certificate;
                                      upload the folder (TAV_SetCert) before
                                      anything downloads it again              */
#define TAV_RENEW_TOOLKIT_2501   5 /* the toolkit answered with its code 2501  */
#define TAV_RENEW_SELECT_FAILED  6 /* the certificate could not be selected    */

/* Connects to the certificate server: address in dotted IPv4 notation, the
 * TCP port in the low 16 bits of port.  1 when connected, 0 on failure
 * (TAV_ERR_CONNECT, TAV_ERR_SOCKET_STARTUP, TAV_ERR_SOCKET_CREATE; with TLS
 * on, TAV_ERR_HANDSHAKE for a malformed TLS setting).  The
 * socket layer is started first; when it cannot start (TAV_ERR_SOCKET_STARTUP)
 * nothing else is done and a connection still open stays open and usable.
 * Otherwise a connection still open is closed before the new socket is
 * made, also when the new one then fails (TAV_ERR_SOCKET_CREATE,
 * TAV_ERR_CONNECT).  Blocks until the connection is made or refused, or
 * the time limit runs out. */
TAV_API int TAV_CALL TAV_Connect(const char *address, int port) TAV_NOEXCEPT;

/* Starts the certificate toolkit and introduces the client to the server.
 * Returns the server's reply ("OK" when accepted; any other text is a
 * refusal, with TAV_ERR_HANDSHAKE), or null when the toolkit cannot start
 * (the toolkit's code), no valid access code is configured or no reply
 * came (TAV_ERR_HANDSHAKE).  Blocks until the server answers. */
TAV_API const char *TAV_CALL TAV_Init(void) TAV_NOEXCEPT;

/* Releases the toolkit and closes the connection.  Always 1; records
 * nothing.  A connection left open is also closed when the library is
 * unloaded. */
TAV_API int TAV_CALL TAV_Disconnect(void) TAV_NOEXCEPT;

/* Downloads the user's certificate into the local store.  Returns the name
 * of the certificate folder written, or null (TAV_ERR_FETCH,
 * TAV_ERR_WRITE_KEY, TAV_ERR_WRITE_CERT, a toolkit code).  Blocks until the
 * server answers. */
TAV_API const char *TAV_CALL TAV_GetCert(const char *userId) TAV_NOEXCEPT;

/* Uploads the local certificate folder to the server under userId.  Returns
 * the server's reply "OK", or null (TAV_ERR_SEND, TAV_ERR_READ_FILES,
 * TAV_ERR_INPUT, a toolkit code).  password is checked for its length only
 * and is not sent: the server receives the folder's files as they are.
 * Blocks until the server answers. */
TAV_API const char *TAV_CALL TAV_SetCert(const char *userId, const char *folderName,
                                         const char *password) TAV_NOEXCEPT;

/* Removes a certificate folder from the local store: its key and
 * certificate files (signPri.key, signCert.der, CaPubs), then the folder if
 * nothing else is left in it.  The key-management pair (kmCert.der,
 * kmPri.key) and any other file stay, and the folder with them: an upload
 * never carries that pair, so it may be the user's only copy.  An empty
 * folderName removes the folder of the last download.  userId is not read.
 * Returns the success text; files that were never there are no failure.
 * Returns null when there is no folder to remove (TAV_ERR_INPUT) or when a
 * file that was there could not be removed (read-only, held open by another
 * program): TAV_ERR_WRITE_KEY when signPri.key stays, TAV_ERR_WRITE_CERT
 * when only signCert.der or CaPubs stay.  Either way the last download is
 * forgotten: retry with the folder's name. */
TAV_API const char *TAV_CALL TAV_LocalDelCert(const char *userId,
                                              const char *folderName) TAV_NOEXCEPT;

/* Kept for compatibility: does nothing and returns 0, which is not a failure
 * report (the outcome is left as it was). */
TAV_API int TAV_CALL TAV_DelCert(void) TAV_NOEXCEPT;

/* Checks that password opens the private key of the local folder.  Returns a
 * text describing the certificate, or null (a toolkit code, TAV_ERR_INPUT). */
TAV_API const char *TAV_CALL TAV_VerifyPassword(const char *folderName,
                                                const char *password) TAV_NOEXCEPT;

/* Downloads the user's certificate, protects its key with newPassword and
 * stores it on the server again.  Returns the server's reply "OK", or null
 * (TAV_ERR_FETCH, TAV_ERR_REGISTER, a toolkit code, TAV_ERR_INPUT).  The
 * download first replaces the local folder with the server's copy, so
 * oldPassword must open the key the server holds; after TAV_IsCertNew
 * returned TAV_RENEW_UPLOAD_FAILED, upload the renewed folder with
 * TAV_SetCert first, or the change brings back the server's older pair.
 * Blocks until the server has answered both exchanges. */
TAV_API const char *TAV_CALL TAV_ChangePassword(const char *userId, const char *oldPassword,
                                                const char *newPassword) TAV_NOEXCEPT;

/* Checks how near the local certificate is to its expiry and renews it when
 * it is within 30 days of it.  Returns one of the TAV_RENEW_ cases; 0 leaves
 * TAV_INFO_VALID and 3 TAV_INFO_EXPIRED as the outcome.  Blanks around the
 * folder name and the password are ignored.  A renewal blocks until the
 * certification authority and then the server have answered. */
TAV_API int TAV_CALL TAV_IsCertNew(const char *userId, const char *folderName,
                                   const char *password) TAV_NOEXCEPT;

/* The code of the last recorded outcome; 0 before any. */
TAV_API int TAV_CALL TAV_GetErrorCode(void) TAV_NOEXCEPT;

/* The message of the last recorded outcome; null before any. */
TAV_API const char *TAV_CALL TAV_GetErrorMsg(void) TAV_NOEXCEPT;

#ifdef __cplusplus
}
#endif

/* clang-format on */
#endif /* TAV_CLIENT_H */
