// SPDX-License-Identifier: Apache-2.0
// drive_map.cpp - Windows paths onto a directory that stands for the drives.
#include "platform/drive_map.h"

#include <stdlib.h>
#include <string.h>

#include "platform/settings.h"

namespace tav {

namespace {

// An empty variable counts as unset, so an empty TAV_DRIVE_ROOT falls back to HOME instead of
// placing the drives directly under "/".
const char *Setting(const char *name) {
    const char *v = getenv(name);
    return (v && *v) ? v : nullptr;
}

}  // namespace

std::string MapDrivePath(const char *path) {
    if (!path) return std::string();
    const char *colon = strchr(path, ':');
    if (!colon || colon == path) return std::string();
    std::string root;
    if (const char *r = Setting(kDriveRootSetting)) {
        root = r;
    } else if (const char *home = Setting("HOME")) {
        root = std::string(home) + kDriveRootUnderHome;
    } else {
        return std::string();
    }
    std::string out = root + "/";
    for (const char *p = path; p < colon; ++p) {
        char c = *p;
        if (c == '/' || c == '\\' || c == '.') return std::string();
        out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    const char *rest = colon + 1;
    while (*rest) {
        if (*rest != '\\') return std::string();
        ++rest;
        const char *end = strchr(rest, '\\');
        std::string part = end ? std::string(rest, end) : std::string(rest);
        if (part.empty() || part == "." || part == ".." || part.find('/') != std::string::npos) {
            return std::string();
        }
        out += "/" + part;
        rest = end ? end : rest + part.size();
    }
    return out;
}

}  // namespace tav
