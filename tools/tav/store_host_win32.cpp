// SPDX-License-Identifier: Apache-2.0
// store_host_win32.cpp - what tav reads of store files and folders on
// Windows, where store paths are the file system's own.
#include <string.h>
#include <windows.h>

#include <algorithm>

#include "local_store.h"

namespace tavtool {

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

}  // namespace tavtool
