/*
 * SPDX-License-Identifier: Apache-2.0
 *
 * win32_test_support.h - helpers for the Windows-only tests: the access
 * code's registry values, a scratch directory on the real drive, reading
 * files through Win32 itself (not through the table under test), and
 * certificates put into the user's system stores and taken out again.
 */
#ifndef TAV_TESTS_WIN32_TEST_SUPPORT_H
#define TAV_TESTS_WIN32_TEST_SUPPORT_H

#include <windows.h>

#include <wincrypt.h>

#include <string>

namespace tavtest {

// Removes TAV_ACCESS_CODE from the environment and the AccessCode values
// (and the keys) under Software\TAV\Client in HKCU and HKLM.
void ClearAccessCodeSettings();
// Writes AccessCode as REG_SZ under Software\TAV\Client (32-bit view).
bool SetRegistryAccessCode(HKEY root, const std::string &code);
// Writes a REG_DWORD value of that name there.
bool SetRegistryDword(HKEY root, const char *name, DWORD value);
// Writes a REG_SZ value of that name there.
bool SetRegistryText(HKEY root, const char *name, const std::string &text);
// Removes TAV_TIMEOUT_SECONDS from the environment and the TimeoutSeconds
// values (and the settings key) from both registry views.
void ClearTimeoutSettings();
// Removes the TLS settings (TAV_TLS... and the Tls... values) likewise.
void ClearTlsSettings();

// A fresh directory under C:\ for one test, removed with all it holds.
class ScratchDirectory {
  public:
    ScratchDirectory();
    ~ScratchDirectory();
    ScratchDirectory(const ScratchDirectory &) = delete;
    ScratchDirectory &operator=(const ScratchDirectory &) = delete;
    const std::string &path() const { return path_; }

  private:
    std::string path_;
};

// The whole file through CreateFileA/ReadFile; "<missing>" when it cannot
// be opened.
std::string ReadWin32File(const std::string &path);
// Code page 949 text to UTF-16.
std::wstring Widen(const std::string &cp949);

// --- The user's system certificate stores ("Root", "MY") ---------------
// Each change is committed to the registry at once: Wine writes a system
// store out only when its last user closes it.

// The first certificate of a PEM file (a path Win32 can open); null when
// there is none.
const CERT_CONTEXT *CertificateFromPem(const std::string &path);
// A certificate's SHA-1 thumbprint: 40 upper-case hex digits.
std::string Thumbprint(const CERT_CONTEXT *cert);
// Adds the certificate (replacing one with the same thumbprint).
bool AddToUserStore(const char *storeName, const CERT_CONTEXT *cert);
// Deletes the certificate with this thumbprint (hex digits, blanks
// allowed) from the store, and with deleteKey the key container its key
// was imported to; false when it is not there.
bool RemoveFromUserStore(const char *storeName, const std::string &thumbprint, bool deleteKey);
// Whether the store holds a certificate with this thumbprint.
bool UserStoreHolds(const char *storeName, const std::string &thumbprint);
// Deletes the key container a certificate's key was imported to, if any.
void DeleteKeyContainerOf(const CERT_CONTEXT *cert);

}  // namespace tavtest

#endif  // TAV_TESTS_WIN32_TEST_SUPPORT_H
