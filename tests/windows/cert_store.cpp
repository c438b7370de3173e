// SPDX-License-Identifier: Apache-2.0
// cert_store.cpp - puts certificates into the user's system stores and
// takes them out again, for the scripts that run the chain under Wine
// (tools/chain-wine-tls.sh); the same calls win32_tls_test makes.
//
//   cert_store add-root CA.pem        the CA into the user's root store
//   cert_store add-my CLIENT.pfx      certificate and key (PFX without a
//                                     password) into the personal store
//   cert_store remove STORE THUMBPRINT  out again (from MY with its key)
//   cert_store holds STORE THUMBPRINT   exit 0 when it is there
//
// add-* prints the certificate's SHA-1 thumbprint (40 hex digits).
// Exits 0 on success, 1 when the step failed, 2 on a usage error.
#include <windows.h>

#include <wincrypt.h>

#include <stdio.h>
#include <string.h>

#include <string>

#include "win32_test_support.h"

namespace {

int AddRoot(const char *path) {
    const CERT_CONTEXT *ca = tavtest::CertificateFromPem(path);
    if (!ca) {
        fprintf(stderr, "cert_store: no certificate in %s\n", path);
        return 1;
    }
    std::string thumbprint = tavtest::Thumbprint(ca);
    bool ok = !thumbprint.empty() && tavtest::AddToUserStore("Root", ca);
    CertFreeCertificateContext(ca);
    if (!ok) {
        fprintf(stderr, "cert_store: cannot add to Root: %lu\n", GetLastError());
        return 1;
    }
    printf("%s\n", thumbprint.c_str());
    return 0;
}

int AddMy(const char *path) {
    std::string pfx = tavtest::ReadWin32File(path);
    if (pfx == "<missing>") {
        fprintf(stderr, "cert_store: cannot read %s\n", path);
        return 1;
    }
    CRYPT_DATA_BLOB blob = {static_cast<DWORD>(pfx.size()), reinterpret_cast<BYTE *>(&pfx[0])};
    HCERTSTORE imported = PFXImportCertStore(&blob, L"", CRYPT_USER_KEYSET);
    if (!imported) {
        fprintf(stderr, "cert_store: PFXImportCertStore: %lu\n", GetLastError());
        return 1;
    }
    const CERT_CONTEXT *client = CertEnumCertificatesInStore(imported, nullptr);
    std::string thumbprint = client ? tavtest::Thumbprint(client) : "";
    bool ok = !thumbprint.empty() && tavtest::AddToUserStore("MY", client);
    if (client && !ok) tavtest::DeleteKeyContainerOf(client);
    if (client) CertFreeCertificateContext(client);
    CertCloseStore(imported, 0);
    if (!ok) {
        fprintf(stderr, "cert_store: cannot add %s to MY\n", path);
        return 1;
    }
    printf("%s\n", thumbprint.c_str());
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 3 && strcmp(argv[1], "add-root") == 0) return AddRoot(argv[2]);
    if (argc == 3 && strcmp(argv[1], "add-my") == 0) return AddMy(argv[2]);
    if (argc == 4 && strcmp(argv[1], "remove") == 0) {
        bool withKey = strcmp(argv[2], "MY") == 0;
        return tavtest::RemoveFromUserStore(argv[2], argv[3], withKey) ? 0 : 1;
    }
    if (argc == 4 && strcmp(argv[1], "holds") == 0) {
        return tavtest::UserStoreHolds(argv[2], argv[3]) ? 0 : 1;
    }
    fprintf(stderr,
            "usage: cert_store add-root CA.pem | add-my CLIENT.pfx | remove STORE THUMBPRINT |"
            " holds STORE THUMBPRINT\n");
    return 2;
}
