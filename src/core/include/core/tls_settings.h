/*
 * SPDX-License-Identifier: Apache-2.0
 *
 * tls_settings.h - the installation's transport security settings, read
 * from the platform's settings and checked before a connection uses them.
 *
 * With the setting off (the default) a connection is plain, as it has
 * always been.  With it on, the connection is TLS or nothing: a setting
 * that is set but malformed fails the connection attempt, it never turns
 * security off.
 */
#ifndef TAV_TLS_SETTINGS_H
#define TAV_TLS_SETTINGS_H

#include <string>

namespace tav {

struct TlsConfig {
    bool on = false;
    std::string serverName;  // "": the address must be in the certificate
    std::string caFile;      // "": the system's trusted CAs
    std::string clientCert;  // a PEM file, or on Windows a thumbprint; "": none
    std::string clientKey;   // the PEM key file (not on Windows); "": none
};

// True with *config filled in (on or off); false with the reason (which
// setting, and what is wrong with it; never its value) when a setting is
// set but cannot be used.  When the setting is off the others are not
// read.
bool LoadTlsSettings(TlsConfig *config, std::string *reason);

// A host name as a certificate names its server: dot-separated labels of
// letters, digits and inner hyphens, each 1 to 63 characters, 253 in all,
// the last not all digits (so no IPv4 address passes).
bool IsTlsServerName(const char *text);

// A SHA-1 thumbprint: 40 hexadecimal digits, blanks allowed between them
// (as the certificate dialogs show it).
bool IsThumbprint(const char *text);

}  // namespace tav

#endif  // TAV_TLS_SETTINGS_H
