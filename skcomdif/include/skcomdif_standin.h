/*
 * SPDX-License-Identifier: Apache-2.0
 *
 * skcomdif_standin.h - what the stand-in toolkit (libSKComdIF.so built on
 * OpenSSL 3) promises beyond src/toolkit/include/toolkit/sk_toolkit.h: the fields it writes
 * into the reserved bytes of CertInfo, its error codes, and the environment
 * settings it reads.
 *
 * Nothing here changes the thirteen functions or the three records; a host
 * that reads only sk_toolkit.h keeps working.
 */
#ifndef SKCOMDIF_STANDIN_H
#define SKCOMDIF_STANDIN_H

/* The ABI's tables are laid out by hand, values and comments in columns. */
/* clang-format off */

/* ---- CertInfo fields written by sk_if_CertExtract ----------------------
 * Every field is a zero-terminated text that ends at the latest where the
 * next one begins; a text that does not fit is cut on a character
 * boundary.  Names are RFC 2253 order (most particular first, "CN=...,OU=...,
 * O=...,C=KR") in code page 949; characters that code page 949 lacks become
 * '?'.  Times are "YYYY-MM-DD HH:MM:SS" in the machine's local time. */
#define SKC_CERTINFO_SERIAL_OFFSET      0    /* upper-case hex, no prefix   */
#define SKC_CERTINFO_SERIAL_SIZE        64
#define SKC_CERTINFO_VALID_FROM_OFFSET  64
#define SKC_CERTINFO_VALID_FROM_SIZE    32
#define SKC_CERTINFO_VALID_TO_OFFSET    627  /* the record's own validTo    */
#define SKC_CERTINFO_VALID_TO_SIZE      32
#define SKC_CERTINFO_ISSUER_OFFSET      659
#define SKC_CERTINFO_ISSUER_SIZE        1024
#define SKC_CERTINFO_SUBJECT_OFFSET     1683
#define SKC_CERTINFO_SUBJECT_SIZE       1024

/* ---- Error codes (sk_if_GetLastErrorCode) -------------------------------
 * 0 after a call that succeeded.  The texts of sk_if_GetLastErrorMsg are
 * Korean in code page 949; src/errors.cpp holds them. */
#define SKC_E_NOT_INITIALISED     2001 /* no sk_if_cert_InitContextApp yet   */
#define SKC_E_PROVIDER_LOAD       2002 /* default or legacy provider missing */
#define SKC_E_BAD_ARGUMENT        2003 /* a null pointer or length zero      */
#define SKC_E_OUT_OF_MEMORY       2004
#define SKC_E_INTERNAL            2005 /* an OpenSSL call failed unexpectedly */
#define SKC_E_BAD_CONTEXT         2006 /* context not the initialised one    */
#define SKC_E_PEM_FRAME           2010 /* BEGIN/END lines missing or broken  */
#define SKC_E_PEM_BASE64          2011 /* body is not valid base64           */
#define SKC_E_UNKNOWN_CONTENT     2012 /* neither certificate nor enc. key   */
#define SKC_E_PEM_LABEL_MISMATCH  2013 /* label does not name the content    */
#define SKC_E_BAD_FOLDER_NAME     2020 /* not one plain path component       */
#define SKC_E_FOLDER_NOT_FOUND    2021 /* in neither store root              */
#define SKC_E_CERT_UNREADABLE     2022 /* signCert.der missing or unreadable */
#define SKC_E_CERT_TOO_LARGE      2023 /* does not fit CertSelect.certData   */
#define SKC_E_KEY_MISSING         2024 /* signPri.key missing (password modes) */
#define SKC_E_CERT_EXPIRED        2025 /* and the expiry check is on         */
#define SKC_E_CERT_INVALID        2026 /* not a DER X.509 certificate        */
#define SKC_E_BAD_SELECT_MODE     2027
#define SKC_E_NOT_SELECTED        2028 /* no select, or another record       */
#define SKC_E_STORE_UNAVAILABLE   2029 /* drive or user name unknown         */
#define SKC_E_KEY_UNREADABLE      2040
#define SKC_E_KEY_INVALID         2041 /* not an EncryptedPrivateKeyInfo     */
#define SKC_E_UNSUPPORTED_SCHEME  2042 /* other PBE, PRF or cipher           */
#define SKC_E_WRONG_PASSWORD      2043
#define SKC_E_KEY_MISMATCH        2044 /* key is not the certificate's       */
#define SKC_E_EMPTY_NEW_PASSWORD  2045
#define SKC_E_PASSWORD_TOO_LONG   2046 /* password field not terminated      */
#define SKC_E_ENCRYPT_FAILED      2047
#define SKC_E_KEY_WRITE_FAILED    2048 /* signPri.key left as it was         */
#define SKC_E_TIME_CONVERSION     2049
#define SKC_E_CMP_NOT_CONFIGURED  2050 /* SKCOMDIF_CMP_SERVER/_PATH/_TRUSTED */
#define SKC_E_CMP_TRUST_UNREADABLE 2051
#define SKC_E_CMP_KEY_TYPE        2052 /* old key neither RSA nor EC         */
#define SKC_E_CMP_KEY_GENERATION  2053
#define SKC_E_CMP_TRANSPORT       2054 /* no answer over HTTP                */
#define SKC_E_CMP_UNTRUSTED       2055 /* answer's protection not trusted    */
#define SKC_E_CMP_BAD_NEW_CERT    2056 /* new cert untrusted or not our key  */
#define SKC_E_CMP_FAILED          2057 /* any other failed CMP exchange      */
#define SKC_E_RENEW_STORE_FAILED  2058 /* old pair still in place            */
#define SKC_E_RENEW_RESTORE_FAILED 2059 /* new cert stored, old key kept     */
#define SKC_E_CA_REFUSED          2501 /* the CA answered with a rejection   */

/* ---- Environment settings ----------------------------------------------
 * SKCOMDIF_CMP_SERVER   host:port of the CA's CMP endpoint (HTTP)
 * SKCOMDIF_CMP_PATH     the HTTP path on it, e.g. "pkix/"
 * SKCOMDIF_CMP_TRUSTED  PEM file with the CA certificate(s) that the
 *                       answers and the new certificate must chain to
 * SKCOMDIF_CMP_NEWKEY   optional PEM private key to use as the new key
 *                       instead of generating one; it must have the old
 *                       key's type and size.  For responders that answer
 *                       with a fixed certificate (OpenSSL's mock server).
 * SKCOMDIF_CMP_TIMEOUT  optional seconds for one HTTP exchange (default
 *                       20; the whole renewal gets three times that).
 *                       OpenSSL retries a refused connection until then.
 */

/* clang-format on */
#endif /* SKCOMDIF_STANDIN_H */
