/*
 * SPDX-License-Identifier: Apache-2.0
 *
 * settings.h - the names of the settings the platform tables read, and what
 * holds when one is not set, for the tables themselves and for hosts that
 * show them (`tav where`, `tav --help`).
 */
#ifndef TAV_PLATFORM_SETTINGS_H
#define TAV_PLATFORM_SETTINGS_H

#include <stddef.h>

#include <string>
#include <vector>

namespace tav {

enum TlsSettingName : int;  // platform.h

// Read by both tables from the environment (the Win32 one then from the
// registry).
inline constexpr char kAccessCodeSetting[] = "TAV_ACCESS_CODE";
inline constexpr char kTimeoutSetting[] = "TAV_TIMEOUT_SECONDS";
// Transport security (platform.h, TlsSettingName), read as the access code
// is; on Windows the registry's values are named in AccessCodeSources'
// key: Tls, TlsServerName, TlsCaFile, TlsClientCertificate.
inline constexpr char kTlsSetting[] = "TAV_TLS";
inline constexpr char kTlsServerNameSetting[] = "TAV_TLS_SERVER_NAME";
inline constexpr char kTlsCaFileSetting[] = "TAV_TLS_CA_FILE";
inline constexpr char kTlsClientCertSetting[] = "TAV_TLS_CLIENT_CERT";
inline constexpr char kTlsClientKeySetting[] = "TAV_TLS_CLIENT_KEY";
// Windows names a client certificate in the user's or the machine's store
// by its SHA-1 thumbprint and has no key file; elsewhere the certificate
// and its key are PEM files.
#if defined(_WIN32)
inline constexpr bool kTlsClientCertIsThumbprint = true;
#else
inline constexpr bool kTlsClientCertIsThumbprint = false;
#endif
// The longest text a transport security setting may hold (paths included).
inline constexpr size_t kMaxTlsSettingLength = 4095;

// The time limit on each socket wait when none is set, or the one set is no
// valid number: long enough for a loaded server, short enough that a host's
// user sees a silent one fail within a minute.
inline constexpr unsigned kDefaultTimeoutSeconds = 60;

// The POSIX stand-in's, in place of what Windows itself would tell.
inline constexpr char kDriveRootSetting[] = "TAV_DRIVE_ROOT";
inline constexpr char kDriveRootUnderHome[] = "/.local/share/tav/drives";  // after $HOME
inline constexpr char kWindowsDirSetting[] = "TAV_WINDOWS_DIR";
inline constexpr char kDefaultWindowsDir[] = "C:\\WINDOWS";
inline constexpr char kUserNameSetting[] = "TAV_USER_NAME";
inline constexpr char kOsMajorSetting[] = "TAV_OS_MAJOR";
inline constexpr unsigned long kDefaultOsMajor = 10;

// One setting as a host shows it.
struct SettingInForce {
    std::string name;
    std::string value;  // the value set, or "not set: " and what holds instead
};

// The settings through which this platform's table finds the store (the
// drive root, the Windows directory, the user, the version), each with the
// value in force; none on Windows, where the system itself answers.
std::vector<SettingInForce> StoreSettingsInForce();

// Where this platform's table reads the access code from, for messages.
std::string AccessCodeSources();

// Where this platform's table reads one transport security setting from,
// for messages: "TAV_TLS_CA_FILE", or on Windows "TAV_TLS_CA_FILE or the
// registry value TlsCaFile".
std::string TlsSettingSources(TlsSettingName name);

}  // namespace tav

#endif  // TAV_PLATFORM_SETTINGS_H
