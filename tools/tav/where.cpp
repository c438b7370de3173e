// SPDX-License-Identifier: Apache-2.0
// where.cpp - `tav where`: the store roots this machine would use and the
// settings in force, so that a failed write (1104, 1105) can be understood.
#include "where.h"

#include <stdlib.h>
#include <string.h>

#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "encoding.h"
#include "local_store.h"
#include "platform/platform.h"
#include "platform/settings.h"
#include "report.h"
#include "store/store.h"

namespace tavtool {

namespace {

// Whether a store root exists, and if not, whether a download would make
// it: the library makes the shared root's folders under Program Files, but
// under LocalLow only the last one (NPKI\SignKorea belong to the
// authority's software).  levels: how many of the root's folders it makes.
std::string ExistsNote(const std::string &root, int levels) {
    if (StorePathExists(root)) return "exists";
    std::string base = root;
    // Each pass cuts the last folder off: with levels 1, C:\a\b\c becomes C:\a\b, and with levels
    // 3 it becomes C:. The npos test ends the loop once no backslash is left, as resizing to npos
    // would throw.
    for (int i = 0; i < levels && base.rfind('\\') != std::string::npos; ++i) {
        base.resize(base.rfind('\\'));
    }
    // What remains must exist already, because a download creates only the folders that were cut
    // off.
    if (StorePathExists(base)) return "missing (a download makes it)";
    std::string missing = FirstMissingParent(root);
    return "missing: " + Shown(missing) + " does not exist, so a download here fails (1104)";
}

}  // namespace

int Where(bool json) {
    StoreLayout s = LookAtStore();
    unsigned long major = 0;
    bool versionKnown = tav::Platform().osMajorVersion(&major) != 0;
    char code[64];
    int n = tav::Platform().accessCode(code, sizeof code);
    memset(code, 0, sizeof code);
    std::string accessCode = n < 0    ? "not set"
                             : n == 9 ? "set (never shown)"
                                      : "set, but not nine characters";
    const char *server = getenv("TAV_SERVER_ADDRESS");
    const char *timeout = getenv(tav::kTimeoutSetting);
    std::vector<std::pair<std::string, std::string>> settings = {
        {"TAV_SERVER_ADDRESS", server && *server ? server : "not set"},
        {"access code", accessCode + ", read from " + AccessCodeSources()},
        {tav::kTimeoutSetting,
         timeout && *timeout
             ? std::string(timeout)
             : "not set: " + std::to_string(tav::kDefaultTimeoutSeconds) + " seconds"},
    };
    // Transport security: each setting as the library will read it.
    const std::pair<tav::TlsSettingName, const char *> tls[] = {
        {tav::TLS_SETTING_ON, tav::kTlsSetting},
        {tav::TLS_SETTING_SERVER_NAME, tav::kTlsServerNameSetting},
        {tav::TLS_SETTING_CA_FILE, tav::kTlsCaFileSetting},
        {tav::TLS_SETTING_CLIENT_CERT, tav::kTlsClientCertSetting},
        {tav::TLS_SETTING_CLIENT_KEY, tav::kTlsClientKeySetting},
    };
    for (const auto &t : tls) {
        if (tav::kTlsClientCertIsThumbprint && t.first == tav::TLS_SETTING_CLIENT_KEY) continue;
        char value[tav::kMaxTlsSettingLength + 1];
        int got = tav::Platform().tlsSetting(t.first, value, sizeof value);
        settings.emplace_back(
            t.second,
            got > 0     ? std::string(value, static_cast<size_t>(got))
            : got == -1 ? std::string(t.first == tav::TLS_SETTING_ON ? "not set: plain" : "not set")
                        : std::string("set, but not readable as text"));
    }
    for (const tav::SettingInForce &p : StoreSettingsInForce())
        settings.emplace_back(p.name, p.value);

    if (json) {
        auto root = [&](const std::string &path, bool inUse) {
            return "{\"path\":" + JsonString(Cp949ToUtf8(path)) +
                   ",\"hostPath\":" + JsonPath(path) +
                   ",\"exists\":" + (StorePathExists(path) ? "true" : "false") +
                   ",\"inUse\":" + (inUse ? "true" : "false") + "}";
        };
        std::string line = "{\"operation\":\"where\",\"ok\":true,\"drive\":" + JsonString(s.drive) +
                           ",\"user\":" + JsonString(Cp949ToUtf8(s.user)) +
                           ",\"osMajor\":" + (versionKnown ? std::to_string(major) : "null");
        line += ",\"perUserStore\":" +
                (s.perUserRoot.empty() ? std::string("null") : root(s.perUserRoot, s.perUserOs));
        line += ",\"sharedStore\":" + root(s.sharedRoot, true) + ",\"settings\":{";
        for (size_t i = 0; i < settings.size(); ++i) {
            line += (i ? "," : "") + JsonString(settings[i].first) + ":" +
                    JsonString(settings[i].second);
        }
        std::cout << line << "}}" << std::endl;
        return 0;
    }
    std::cout << "drive: " << (s.drive.empty() ? "none (no Windows directory)" : s.drive) << "\n";
    std::cout << "user: "
              << (s.user.empty() ? "none (the system gave no user name)" : FromCp949(s.user))
              << "\n";
    std::cout << "Windows version: " << (versionKnown ? std::to_string(major) : "unknown")
              << (s.perUserOs ? " (the per-user store is in use)"
                              : " (only the shared store is in use)")
              << "\n";
    if (s.perUserRoot.empty()) {
        std::cout << "per-user store: none (no usable user name)\n";
    } else {
        std::cout << "per-user store: " << Shown(s.perUserRoot) << ": "
                  << ExistsNote(s.perUserRoot, 1)
                  << (s.perUserOs ? "" : " (not used on this Windows version)") << "\n";
    }
    std::cout << "shared store: " << Shown(s.sharedRoot) << ": " << ExistsNote(s.sharedRoot, 3)
              << "\n";
    if (s.perUserOs && !s.perUserRoot.empty()) {
        std::cout << "downloads: keys over " << tav::kPerUserKeyThreshold
                  << " bytes go to the per-user store, others to the "
                     "shared store; reads look in the per-user store first\n";
    }
    std::cout << "settings:\n";
    for (auto &p : settings) {
        std::cout << "  " << p.first;
        for (size_t i = p.first.size(); i < 22; ++i) std::cout << ' ';
        std::cout << p.second << "\n";
    }
    std::cout.flush();
    return 0;
}

}  // namespace tavtool
