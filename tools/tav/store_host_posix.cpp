// SPDX-License-Identifier: Apache-2.0
// store_host_posix.cpp - what tav reads of store files and folders on Linux,
// through the paths the POSIX stand-in's drive map gives them.
#include <dirent.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>

#include "local_store.h"

namespace tavtool {

double StoreFileWritten(const std::string &storePath) {
    struct stat st;
    std::string p = HostPath(storePath);
    // An unmapped path and a failed stat both give -1.
    if (p.empty() || stat(p.c_str(), &st) != 0) return -1;
    // Seconds since 1970 with a fraction: 100 s and 500000000 ns give 100.5.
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

}  // namespace tavtool
