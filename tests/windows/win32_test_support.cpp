// SPDX-License-Identifier: Apache-2.0
// win32_test_support.cpp - registry, scratch-directory, file and
// certificate-store helpers for the Windows-only tests.
#include "win32_test_support.h"

#include <ctype.h>
#include <stdlib.h>

#include <stdexcept>
#include <vector>

namespace tavtest {

namespace {

// Sets up and removes the state the Windows tests depend on: two environment variables, registry
// values under one key in either root, and scratch directories. It also reads files directly
// through Win32 and converts code page 949 text. The setters create or open the key, write one
// value and close it, while the clear functions delete the values and then try to delete the key.
// Keys are opened and created in the 32-bit registry view, so setters and clear functions address
// the same values.
constexpr char kSettingsKey[] = "Software\\TAV\\Client";

// Deletes depth first, since RemoveDirectoryA refuses a directory that is not empty. Failures are
// ignored, and a missing path is simply left.
void RemoveTree(const std::string &path) {
    DWORD a = GetFileAttributesA(path.c_str());
    if (a == INVALID_FILE_ATTRIBUTES) return;
    if (a & FILE_ATTRIBUTE_DIRECTORY) {
        WIN32_FIND_DATAA data;
        HANDLE h = FindFirstFileA((path + "\\*").c_str(), &data);
        if (h != INVALID_HANDLE_VALUE) {
            do {
                std::string name = data.cFileName;
                // The search also lists "." and "..": following the second would climb out of the
                // tree and delete its parent.
                if (name != "." && name != "..") RemoveTree(path + "\\" + name);
            } while (FindNextFileA(h, &data));
            // Closed before the removal, because an open search handle keeps the directory in use.
            FindClose(h);
        }
        RemoveDirectoryA(path.c_str());
    } else {
        // DeleteFileA refuses a read-only file, so the attribute is cleared first.
        SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileA(path.c_str());
    }
}

// Creates missing parent keys too and opens the key if it exists. The caller must close the
// handle; null means failure.
HKEY CreateSettingsKey(HKEY root) {
    HKEY key = nullptr;
    if (RegCreateKeyExA(root, kSettingsKey, 0, nullptr, 0, KEY_SET_VALUE | KEY_WOW64_32KEY, nullptr,
                        &key, nullptr) != ERROR_SUCCESS) {
        return nullptr;
    }
    return key;
}

}  // namespace

void ClearAccessCodeSettings() {
    // Null removes the variable. An empty string would count as a configured code.
    SetEnvironmentVariableA("TAV_ACCESS_CODE", nullptr);
    const HKEY roots[] = {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE};
    for (HKEY root : roots) {
        HKEY key;
        if (RegOpenKeyExA(root, kSettingsKey, 0, KEY_SET_VALUE | KEY_WOW64_32KEY, &key) ==
            ERROR_SUCCESS) {
            RegDeleteValueA(key, "AccessCode");
            RegDeleteValueA(key, "SomethingElse");
            RegCloseKey(key);
        }
        // Child before parent, as a key with subkeys cannot be deleted. Results are ignored
        // because the keys may not exist.
        RegDeleteKeyA(root, kSettingsKey);
        RegDeleteKeyA(root, "Software\\TAV");
    }
}

bool SetRegistryAccessCode(HKEY root, const std::string &code) {
    HKEY key = CreateSettingsKey(root);
    if (!key) return false;
    // The stored size of a REG_SZ value includes the terminating zero: 10 bytes for "HOSTCODE1".
    LONG rc = RegSetValueExA(key, "AccessCode", 0, REG_SZ,
                             reinterpret_cast<const BYTE *>(code.c_str()),
                             static_cast<DWORD>(code.size() + 1));
    RegCloseKey(key);
    return rc == ERROR_SUCCESS;
}

void ClearTimeoutSettings() {
    SetEnvironmentVariableA("TAV_TIMEOUT_SECONDS", nullptr);
    const HKEY roots[] = {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE};
    for (HKEY root : roots) {
        HKEY key;
        if (RegOpenKeyExA(root, kSettingsKey, 0, KEY_SET_VALUE | KEY_WOW64_32KEY, &key) ==
            ERROR_SUCCESS) {
            RegDeleteValueA(key, "TimeoutSeconds");
            RegCloseKey(key);
        }
        // Deleting a key takes any values left in it along.
        RegDeleteKeyA(root, kSettingsKey);
        RegDeleteKeyA(root, "Software\\TAV");
    }
}

void ClearTlsSettings() {
    for (const char *name : {"TAV_TLS", "TAV_TLS_SERVER_NAME", "TAV_TLS_CA_FILE",
                             "TAV_TLS_CLIENT_CERT", "TAV_TLS_CLIENT_KEY"}) {
        SetEnvironmentVariableA(name, nullptr);
    }
    const HKEY roots[] = {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE};
    for (HKEY root : roots) {
        HKEY key;
        if (RegOpenKeyExA(root, kSettingsKey, 0, KEY_SET_VALUE | KEY_WOW64_32KEY, &key) ==
            ERROR_SUCCESS) {
            for (const char *value :
                 {"Tls", "TlsServerName", "TlsCaFile", "TlsClientCertificate"}) {
                RegDeleteValueA(key, value);
            }
            RegCloseKey(key);
        }
        RegDeleteKeyA(root, kSettingsKey);
        RegDeleteKeyA(root, "Software\\TAV");
    }
}

// Lets a test store text where a number is expected.
bool SetRegistryText(HKEY root, const char *name, const std::string &text) {
    HKEY key = CreateSettingsKey(root);
    if (!key) return false;
    LONG rc = RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE *>(text.c_str()),
                             static_cast<DWORD>(text.size() + 1));
    RegCloseKey(key);
    return rc == ERROR_SUCCESS;
}

bool SetRegistryDword(HKEY root, const char *name, DWORD value) {
    HKEY key = CreateSettingsKey(root);
    if (!key) return false;
    LONG rc = RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE *>(&value),
                             sizeof value);
    RegCloseKey(key);
    return rc == ERROR_SUCCESS;
}

ScratchDirectory::ScratchDirectory() {
    static unsigned counter = 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
        // The process id separates concurrent runs and the counter separates directories within
        // one. The counter advances on a failed attempt too, so a retry uses a new name.
        std::string p = "C:\\tav-scratch-" + std::to_string(GetCurrentProcessId()) + "-" +
                        std::to_string(counter++);
        // Fails if the directory exists, so success means a new, empty one.
        if (CreateDirectoryA(p.c_str(), nullptr)) {
            path_ = p;
            return;
        }
    }
    throw std::runtime_error("cannot create a scratch directory");
}

ScratchDirectory::~ScratchDirectory() { RemoveTree(path_); }

std::string ReadWin32File(const std::string &path) {
    // Shares reading only, so the open fails while another handle has the file open for writing.
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return "<missing>";
    std::string out;
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(h, buffer, sizeof buffer, &got, nullptr) && got > 0) out.append(buffer, got);
    CloseHandle(h);
    return out;
}

// Converts in two passes, the first only to learn the length. Invalid bytes give an empty result.
// The explicit size keeps a terminating zero out of the count: six bytes of Korean text become
// three characters.
std::wstring Widen(const std::string &cp949) {
    if (cp949.empty()) return std::wstring();
    int n = MultiByteToWideChar(949, MB_ERR_INVALID_CHARS, cp949.data(),
                                static_cast<int>(cp949.size()), nullptr, 0);
    if (n <= 0) return std::wstring();
    std::wstring w(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(949, MB_ERR_INVALID_CHARS, cp949.data(), static_cast<int>(cp949.size()),
                        w.data(), n);
    return w;
}

namespace {

HCERTSTORE OpenUserStore(const char *storeName) {
    return CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, storeName);
}

// Hex digits (blanks skipped) to the 20 bytes of a SHA-1 hash.
bool HashFromHex(const std::string &text, BYTE hash[20]) {
    std::string digits;
    for (char c : text) {
        if (c == ' ') continue;
        if (!isxdigit(static_cast<unsigned char>(c))) return false;
        digits += c;
    }
    if (digits.size() != 40) return false;
    for (size_t i = 0; i < 20; ++i) {
        hash[i] = static_cast<BYTE>(strtoul(digits.substr(2 * i, 2).c_str(), nullptr, 16));
    }
    return true;
}

const CERT_CONTEXT *FindByHash(HCERTSTORE store, const BYTE hash[20]) {
    CRYPT_HASH_BLOB blob = {20, const_cast<BYTE *>(hash)};
    return CertFindCertificateInStore(store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                      CERT_FIND_SHA1_HASH, &blob, nullptr);
}

}  // namespace

const CERT_CONTEXT *CertificateFromPem(const std::string &path) {
    std::string pem = ReadWin32File(path);
    DWORD size = 0;
    if (pem == "<missing>" ||
        !CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER,
                              nullptr, &size, nullptr, nullptr)) {
        return nullptr;
    }
    std::vector<BYTE> der(size);
    if (!CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER,
                              der.data(), &size, nullptr, nullptr)) {
        return nullptr;
    }
    return CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), size);
}

std::string Thumbprint(const CERT_CONTEXT *cert) {
    BYTE hash[20];
    DWORD size = sizeof hash;
    if (!CertGetCertificateContextProperty(cert, CERT_SHA1_HASH_PROP_ID, hash, &size)) return "";
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (BYTE b : hash) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

bool AddToUserStore(const char *storeName, const CERT_CONTEXT *cert) {
    HCERTSTORE store = OpenUserStore(storeName);
    if (!store) return false;
    bool ok = CertAddCertificateContextToStore(store, cert, CERT_STORE_ADD_REPLACE_EXISTING,
                                               nullptr) &&
              CertControlStore(store, 0, CERT_STORE_CTRL_COMMIT, nullptr);
    CertCloseStore(store, 0);
    return ok;
}

bool RemoveFromUserStore(const char *storeName, const std::string &thumbprint, bool deleteKey) {
    BYTE hash[20];
    if (!HashFromHex(thumbprint, hash)) return false;
    HCERTSTORE store = OpenUserStore(storeName);
    if (!store) return false;
    bool removed = false;
    const CERT_CONTEXT *found = FindByHash(store, hash);
    if (found) {
        if (deleteKey) DeleteKeyContainerOf(found);
        removed = CertDeleteCertificateFromStore(found) &&  // frees it too
                  CertControlStore(store, 0, CERT_STORE_CTRL_COMMIT, nullptr);
    }
    CertCloseStore(store, 0);
    return removed;
}

bool UserStoreHolds(const char *storeName, const std::string &thumbprint) {
    BYTE hash[20];
    if (!HashFromHex(thumbprint, hash)) return false;
    HCERTSTORE store = OpenUserStore(storeName);
    if (!store) return false;
    const CERT_CONTEXT *found = FindByHash(store, hash);
    if (found) CertFreeCertificateContext(found);
    CertCloseStore(store, 0);
    return found != nullptr;
}

void DeleteKeyContainerOf(const CERT_CONTEXT *cert) {
    DWORD size = 0;
    if (!CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size))
        return;
    std::vector<BYTE> bytes(size);
    if (!CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, bytes.data(), &size)) {
        return;
    }
    auto *info = reinterpret_cast<const CRYPT_KEY_PROV_INFO *>(bytes.data());
    HCRYPTPROV gone = 0;
    CryptAcquireContextW(&gone, info->pwszContainerName, info->pwszProvName, info->dwProvType,
                         CRYPT_DELETEKEYSET | (info->dwFlags & CRYPT_MACHINE_KEYSET));
}

}  // namespace tavtest
