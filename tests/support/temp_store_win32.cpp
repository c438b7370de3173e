// SPDX-License-Identifier: Apache-2.0
// temp_store_win32.cpp - the test store on Windows (under Wine): the real
// drive C of the test prefix.
//
// The store's paths are fixed ("C:\Program Files\NPKI\..." and the user's
// LocalLow folder), so there is no private drive root to point at as on
// POSIX.  A TempStore here creates the workstation's folders that are
// missing, removes every NPKI tree under them before and after the test,
// and removes the folders it created.  Cases that use it must not run at
// the same time in one prefix (ctest's RESOURCE_LOCK, tests/windows/wine.cmake).
//
// All file access uses the ANSI calls, as the library does, so a path is
// read in the same code page by both.  HostPath is the Windows path itself.
#include "temp_store.h"

#include <windows.h>

#include <algorithm>
#include <stdexcept>

namespace tavtest {

const char TempStore::kSharedRoot[] = "C:\\Program Files\\NPKI\\SignKorea\\User";

namespace {

constexpr char kDrive[] = "C:";

bool RunningUnderWine() {
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

DWORD Attributes(const std::string &path) { return GetFileAttributesA(path.c_str()); }

bool IsDir(const std::string &path) {
    DWORD a = Attributes(path);
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

// The names in a directory, without "." and "..".
std::vector<std::string> Entries(const std::string &dir) {
    std::vector<std::string> out;
    WIN32_FIND_DATAA data;
    HANDLE h = FindFirstFileA((dir + "\\*").c_str(), &data);
    if (h == INVALID_HANDLE_VALUE) return out;
    do {
        std::string name = data.cFileName;
        if (name != "." && name != "..") out.push_back(name);
    } while (FindNextFileA(h, &data));
    FindClose(h);
    return out;
}

void RemoveTree(const std::string &path) {
    DWORD a = Attributes(path);
    if (a == INVALID_FILE_ATTRIBUTES) return;
    if (a & FILE_ATTRIBUTE_READONLY) SetFileAttributesA(path.c_str(), a & ~FILE_ATTRIBUTE_READONLY);
    if (a & FILE_ATTRIBUTE_DIRECTORY) {
        for (const std::string &name : Entries(path)) RemoveTree(path + "\\" + name);
        RemoveDirectoryA(path.c_str());
    } else {
        DeleteFileA(path.c_str());
    }
}

void ListTree(const std::string &path, std::vector<std::string> *out) {
    if (!IsDir(path)) {
        if (Attributes(path) != INVALID_FILE_ATTRIBUTES) out->push_back(path);
        return;
    }
    out->push_back(path + "\\");
    for (const std::string &name : Entries(path)) ListTree(path + "\\" + name, out);
}

// Compares paths as Windows does, without regard to case.
bool SamePath(const std::string &a, const std::string &b) {
    return lstrcmpiA(a.c_str(), b.c_str()) == 0;
}

bool IsUnder(const std::string &path, const std::string &dir) {
    return path.size() > dir.size() && path[dir.size()] == '\\' &&
           SamePath(path.substr(0, dir.size()), dir);
}

}  // namespace

TempStore::TempStore(const std::string &user, bool perUserParents) : user_(user) {
    // Tests remove whole NPKI trees: only ever in a Wine prefix made for
    // them, never on a workstation's own drive.
    if (!RunningUnderWine()) {
        throw std::runtime_error("TempStore works on drive C itself: run the tests under Wine");
    }
    root_ = kDrive;
    // A folder an interrupted test had hidden goes back first.
    const std::string programs = std::string(kDrive) + "\\Program Files";
    if (!IsDir(programs)) MoveFileA((programs + ".tav-hidden").c_str(), programs.c_str());
    const std::string localLow = std::string(kDrive) + "\\Users\\" + user + "\\AppData\\LocalLow";
    npkiTrees_ = {std::string(kDrive) + "\\Program Files\\NPKI", localLow + "\\NPKI"};
    for (const std::string &tree : npkiTrees_) RemoveTree(tree);

    skeleton_ = {std::string(kDrive) + "\\Program Files", std::string(kDrive) + "\\Users",
                 std::string(kDrive) + "\\Users\\" + user,
                 std::string(kDrive) + "\\Users\\" + user + "\\AppData", localLow};
    for (const std::string &dir : skeleton_) {
        if (!IsDir(dir)) {
            if (!CreateDirectoryA(dir.c_str(), nullptr)) {
                throw std::runtime_error("cannot create " + dir);
            }
            created_.push_back(dir);
        }
    }
    if (perUserParents) {
        MakeDirectory(localLow + "\\NPKI");
        MakeDirectory(localLow + "\\NPKI\\SignKorea");
    }
}

TempStore::~TempStore() {
    for (auto it = hidden_.rbegin(); it != hidden_.rend(); ++it) {
        MoveFileA(it->second.c_str(), it->first.c_str());
    }
    for (const std::string &tree : npkiTrees_) RemoveTree(tree);
    for (auto it = extras_.rbegin(); it != extras_.rend(); ++it) RemoveTree(*it);
    for (auto it = created_.rbegin(); it != created_.rend(); ++it) RemoveTree(*it);
}

bool TempStore::Inside(const std::string &windowsPath) const {
    for (const std::string &tree : npkiTrees_) {
        if (SamePath(windowsPath, tree) || IsUnder(windowsPath, tree)) return true;
    }
    for (const std::string &dir : skeleton_) {
        if (SamePath(windowsPath, dir)) return true;
    }
    for (const std::string &extra : extras_) {
        if (SamePath(windowsPath, extra) || IsUnder(windowsPath, extra)) return true;
    }
    return false;
}

void TempStore::Track(const std::string &windowsPath) const {
    // Only what this store is about to create is ever removed again: a
    // directory or file that is already there (the drive itself, the
    // Windows folder) is the prefix's own.
    if (Inside(windowsPath) || Attributes(windowsPath) != INVALID_FILE_ATTRIBUTES) return;
    extras_.push_back(windowsPath);
}

std::string TempStore::HostPath(const std::string &windowsPath) const {
    if (windowsPath.find(':') == std::string::npos) {
        throw std::invalid_argument("not a drive path: " + windowsPath);
    }
    return windowsPath;
}

bool TempStore::Exists(const std::string &p) const {
    return Attributes(HostPath(p)) != INVALID_FILE_ATTRIBUTES;
}

bool TempStore::IsDirectory(const std::string &p) const { return IsDir(HostPath(p)); }

std::string TempStore::Read(const std::string &p) const {
    HANDLE h = CreateFileA(HostPath(p).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot read " + p);
    std::string out;
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(h, buffer, sizeof buffer, &got, nullptr) && got > 0) out.append(buffer, got);
    CloseHandle(h);
    return out;
}

void TempStore::Write(const std::string &p, const std::string &bytes) const {
    Track(p);
    HANDLE h = CreateFileA(HostPath(p).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot write " + p);
    DWORD done = 0;
    BOOL ok = bytes.empty() ||
              WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr);
    CloseHandle(h);
    if (!ok || done != bytes.size()) throw std::runtime_error("cannot write " + p);
}

void TempStore::MakeDirectory(const std::string &p) const {
    Track(p);
    CreateDirectoryA(HostPath(p).c_str(), nullptr);
}

void TempStore::Hide(const std::string &p) {
    const std::string aside = p + ".tav-hidden";
    if (!MoveFileA(HostPath(p).c_str(), aside.c_str()))
        throw std::runtime_error("cannot hide " + p);
    hidden_.emplace_back(p, aside);
}

bool TempStore::KeepsName(const std::string &name) {
    return !name.empty() && name.back() != ' ' && name.back() != '.';
}

std::vector<std::string> TempStore::Tree() const {
    // What the POSIX drive root holds: the drive, the workstation's folders
    // and everything in the NPKI trees and in what the test made itself.
    std::vector<std::string> out = {std::string(kDrive) + "\\"};
    for (const std::string &dir : skeleton_) {
        if (IsDir(dir)) out.push_back(dir + "\\");
    }
    for (const std::string &tree : npkiTrees_) ListTree(tree, &out);
    for (const std::string &extra : extras_) ListTree(extra, &out);
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

std::string TempStore::PerUserRoot() const {
    return "C:\\Users\\" + user_ + "\\AppData\\LocalLow\\NPKI\\SignKorea\\User";
}

std::string TempStore::SharedFolder(const std::string &folder) const {
    return std::string(kSharedRoot) + "\\" + folder;
}

std::string TempStore::PerUserFolder(const std::string &folder) const {
    return PerUserRoot() + "\\" + folder;
}

}  // namespace tavtest
