// store_host_posix.cpp - store paths on Linux, where the POSIX stand-in maps
// Windows drives onto a directory, and the settings the stand-in reads.
#include <dirent.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>

#include "local_store.h"
#include "platform/posix/drive_map.h"

namespace tavtool {

std::string HostPath(const std::string &storePath) { return tav::MapDrivePath(storePath.c_str()); }

double StoreFileWritten(const std::string &storePath) {
    struct stat st;
    std::string p = HostPath(storePath);
    if (p.empty() || stat(p.c_str(), &st) != 0) return -1;
    return static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
}

std::vector<std::string> StoreDirectoryEntries(const std::string &path) {
    std::vector<std::string> out;
    std::string p = HostPath(path);
    DIR *dir = p.empty() ? nullptr : opendir(p.c_str());
    if (!dir) return out;
    while (const dirent *e = readdir(dir)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) out.push_back(e->d_name);
    }
    closedir(dir);
    std::sort(out.begin(), out.end());
    return out;
}

const char *AccessCodeSources() { return "TAV_ACCESS_CODE"; }

std::vector<std::pair<std::string, std::string>> PlatformSettings() {
    struct Known {
        const char *name, *otherwise;
    };
    const Known known[] = {
        {"TAV_DRIVE_ROOT", "not set: $HOME/.local/share/tav/drives"},
        {"TAV_WINDOWS_DIR", "not set: C:\\WINDOWS"},
        {"TAV_USER_NAME", "not set: the effective user's name"},
        {"TAV_OS_MAJOR", "not set: 10"},
    };
    std::vector<std::pair<std::string, std::string>> out;
    for (const Known &k : known) {
        const char *v = getenv(k.name);
        out.emplace_back(k.name, (v && *v) ? v : k.otherwise);
    }
    return out;
}

}  // namespace tavtool
