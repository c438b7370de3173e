// store_host_win32.cpp - store paths on Windows are the file system's own;
// the store follows the system's own settings, none of tav's.
#include <string.h>
#include <windows.h>

#include <algorithm>

#include "local_store.h"

namespace tavtool {

std::string HostPath(const std::string &storePath) { return storePath; }

double StoreFileWritten(const std::string &storePath) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExA(storePath.c_str(), GetFileExInfoStandard, &data)) return -1;
    ULARGE_INTEGER t;
    t.LowPart = data.ftLastWriteTime.dwLowDateTime;
    t.HighPart = data.ftLastWriteTime.dwHighDateTime;
    return static_cast<double>(t.QuadPart) / 1e7;
}

std::vector<std::string> StoreDirectoryEntries(const std::string &path) {
    std::vector<std::string> out;
    WIN32_FIND_DATAA found;
    HANDLE h = FindFirstFileA((path + "\\*").c_str(), &found);
    if (h == INVALID_HANDLE_VALUE) return out;
    do {
        if (strcmp(found.cFileName, ".") != 0 && strcmp(found.cFileName, "..") != 0)
            out.push_back(found.cFileName);
    } while (FindNextFileA(h, &found));
    FindClose(h);
    std::sort(out.begin(), out.end());
    return out;
}

const char *AccessCodeSources() {
    return "TAV_ACCESS_CODE, or the AccessCode value under Software\\TAV\\Client "
           "(HKEY_CURRENT_USER, then HKEY_LOCAL_MACHINE)";
}

std::vector<std::pair<std::string, std::string>> PlatformSettings() { return {}; }

}  // namespace tavtool
