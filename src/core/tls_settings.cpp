// SPDX-License-Identifier: Apache-2.0
// tls_settings.cpp - the transport security settings, read through the
// platform's table and checked, as the access code is.
#include "core/tls_settings.h"

#include <string.h>

#include "platform/platform.h"
#include "platform/settings.h"

namespace tav {

namespace {

enum class Read { Set, Unset, Unreadable };

Read ReadSetting(TlsSettingName name, std::string *value) {
    char buffer[kMaxTlsSettingLength + 1];
    int n = Platform().tlsSetting(name, buffer, sizeof buffer);
    if (n == -1) return Read::Unset;
    if (n < 0 || static_cast<size_t>(n) >= sizeof buffer || buffer[n] != '\0' ||
        strlen(buffer) != static_cast<size_t>(n)) {
        return Read::Unreadable;
    }
    if (n == 0) return Read::Unset;
    value->assign(buffer, static_cast<size_t>(n));
    return Read::Set;
}

bool IsFileName(const std::string &text) {
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7F) return false;
    }
    return true;
}

bool IsAsciiLetterOrDigit(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

bool IsTlsServerName(const char *text) {
    if (text == nullptr) return false;
    size_t length = strlen(text);
    if (length == 0 || length > 253) return false;
    const char *label = text;
    bool lastAllDigits = false;
    for (;;) {
        const char *end = strchr(label, '.');
        size_t n = end ? static_cast<size_t>(end - label) : strlen(label);
        if (n == 0 || n > 63) return false;
        if (label[0] == '-' || label[n - 1] == '-') return false;
        lastAllDigits = true;
        for (size_t i = 0; i < n; ++i) {
            char c = label[i];
            if (!IsAsciiLetterOrDigit(c) && c != '-') return false;
            if (c < '0' || c > '9') lastAllDigits = false;
        }
        if (!end) break;
        label = end + 1;
    }
    return !lastAllDigits;
}

bool IsThumbprint(const char *text) {
    if (text == nullptr) return false;
    int digits = 0;
    bool blankBefore = false;
    for (const char *p = text; *p; ++p) {
        char c = *p;
        if (c == ' ') {
            // Only between digits, never leading.
            if (digits == 0) return false;
            blankBefore = true;
            continue;
        }
        bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) return false;
        ++digits;
        blankBefore = false;
    }
    return digits == 40 && !blankBefore;
}

bool LoadTlsSettings(TlsConfig *config, std::string *reason) {
    *config = TlsConfig{};
    auto malformed = [reason](TlsSettingName name, const char *what) {
        *reason = TlsSettingSources(name) + ": " + what;
        return false;
    };

    std::string on;
    switch (ReadSetting(TLS_SETTING_ON, &on)) {
    case Read::Unset:
        return true;
    case Read::Unreadable:
        return malformed(TLS_SETTING_ON, "cannot be read (too long, or not text)");
    case Read::Set:
        break;
    }
    if (on == "0") return true;
    if (on != "1") return malformed(TLS_SETTING_ON, "is neither 1 (on) nor 0 (off)");
    config->on = true;

    struct Field {
        TlsSettingName name;
        std::string *value;
    };
    const Field fields[] = {
        {TLS_SETTING_SERVER_NAME, &config->serverName},
        {TLS_SETTING_CA_FILE, &config->caFile},
        {TLS_SETTING_CLIENT_CERT, &config->clientCert},
        {TLS_SETTING_CLIENT_KEY, &config->clientKey},
    };
    for (const Field &f : fields) {
        if (ReadSetting(f.name, f.value) == Read::Unreadable) {
            return malformed(f.name, "cannot be read (too long, or not text)");
        }
    }

    if (!config->serverName.empty() && !IsTlsServerName(config->serverName.c_str())) {
        return malformed(TLS_SETTING_SERVER_NAME,
                         "is no host name (leave it unset to check the address itself)");
    }
    if (!IsFileName(config->caFile)) {
        return malformed(TLS_SETTING_CA_FILE, "holds a control character");
    }
    if (kTlsClientCertIsThumbprint) {
        if (!config->clientCert.empty() && !IsThumbprint(config->clientCert.c_str())) {
            return malformed(TLS_SETTING_CLIENT_CERT, "is no SHA-1 thumbprint (40 hex digits)");
        }
        if (!config->clientKey.empty()) {
            return malformed(TLS_SETTING_CLIENT_KEY,
                             "is not used here: the certificate store holds the key");
        }
        return true;
    }
    if (!IsFileName(config->clientCert)) {
        return malformed(TLS_SETTING_CLIENT_CERT, "holds a control character");
    }
    if (!IsFileName(config->clientKey)) {
        return malformed(TLS_SETTING_CLIENT_KEY, "holds a control character");
    }
    if (config->clientCert.empty() != config->clientKey.empty()) {
        return malformed(
            config->clientCert.empty() ? TLS_SETTING_CLIENT_KEY : TLS_SETTING_CLIENT_CERT,
            "is set without its partner (a client certificate needs both the "
            "certificate and the key file)");
    }
    return true;
}

}  // namespace tav
