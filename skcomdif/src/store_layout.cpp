// SPDX-License-Identifier: Apache-2.0
// store_layout.cpp - the NPKI SignKorea store paths, and the machine's
// drive, user and version as the POSIX stand-in reports them.
#include "store_layout.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace skc {

namespace {

const char *Setting(const char *name) {
    const char *v = std::getenv(name);
    return (v && *v) ? v : nullptr;
}

}  // namespace

std::string SharedRoot(const std::string &drive) {
    return drive + ":\\Program Files\\NPKI\\SignKorea\\User";
}

std::string PerUserRoot(const std::string &drive, const std::string &user) {
    return drive + ":\\Users\\" + user + "\\AppData\\LocalLow\\NPKI\\SignKorea\\User";
}

std::string FolderIn(const std::string &root, const std::string &folder) {
    return root + "\\" + folder;
}

std::string SignCertPath(const std::string &folderPath) { return folderPath + "\\signCert.der"; }
std::string SignKeyPath(const std::string &folderPath) { return folderPath + "\\signPri.key"; }

bool IsPlainComponent(const std::string &name) {
    if (name.empty() || name.find_first_of("\\/:") != std::string::npos) return false;
    return name.find_first_not_of(". ") != std::string::npos;
}

std::string WindowsDrive() {
    const char *dir = Setting("TAV_WINDOWS_DIR");
    std::string text = dir ? dir : "C:\\WINDOWS";
    // Everything before the first colon; a text without one stays whole.
    return text.substr(0, text.find(':'));
}

std::string UserName() {
    if (const char *v = Setting("TAV_USER_NAME")) return v;
    if (const passwd *pw = getpwuid(geteuid())) return pw->pw_name;
    if (const char *u = Setting("USER")) return u;
    return std::string();
}

bool HasPerUserStore() {
    const char *v = Setting("TAV_OS_MAJOR");
    if (!v) return true;  // the stand-in reports Windows 10 by default
    char *end = nullptr;
    errno = 0;
    unsigned long major = std::strtoul(v, &end, 10);
    if (errno != 0 || end == v || *end != '\0') return false;
    return major >= 6;
}

}  // namespace skc
