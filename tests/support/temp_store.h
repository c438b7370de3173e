/*
 * SPDX-License-Identifier: Apache-2.0
 *
 * temp_store.h - a temporary drive for tests that write real files.
 *
 * On POSIX the platform maps "X:\a\b" to "$TAV_DRIVE_ROOT/x/a/b"; a
 * TempStore makes a fresh drive root, points TAV_DRIVE_ROOT at it and
 * removes it afterwards.  On Windows the drive is the test prefix's real
 * drive C (temp_store_win32.cpp).  It creates what a workstation has: "Program
 * Files" and the user's LocalLow folder, and, where asked, the NPKI and
 * SignKorea directories under LocalLow.
 */
#ifndef TAV_TESTS_TEMP_STORE_H
#define TAV_TESTS_TEMP_STORE_H

#include <string>
#include <utility>
#include <vector>

namespace tavtest {

class TempStore {
  public:
    // user: the user whose LocalLow folder exists; perUserParents: whether
    // NPKI\SignKorea exists under it.
    explicit TempStore(const std::string &user = "kim", bool perUserParents = true);
    ~TempStore();

    TempStore(const TempStore &) = delete;
    TempStore &operator=(const TempStore &) = delete;

    // The real path of a Windows path ("C:\...") on this machine.
    std::string HostPath(const std::string &windowsPath) const;

    bool Exists(const std::string &windowsPath) const;
    bool IsDirectory(const std::string &windowsPath) const;
    std::string Read(const std::string &windowsPath) const;
    void Write(const std::string &windowsPath, const std::string &bytes) const;
    void MakeDirectory(const std::string &windowsPath) const;
    // Makes an (on POSIX: empty) directory of the workstation absent for the
    // rest of the test.  On Windows the prefix's own folder is moved aside
    // and put back when the store goes.
    void Hide(const std::string &windowsPath);
    // Whether a folder of this name is kept under exactly this name.
    // Windows drops trailing spaces and dots from a name ("Y." is "Y", and
    // "..." inside a path is ".."); POSIX keeps every name.
    static bool KeepsName(const std::string &name);
    // Every file and directory under the drive root, as Windows paths,
    // sorted; directories end in "\".
    std::vector<std::string> Tree() const;

    static const char kSharedRoot[];  // C:\Program Files\NPKI\SignKorea\User
    std::string PerUserRoot() const;  // C:\Users\<user>\AppData\LocalLow\NPKI\SignKorea\User
    std::string SharedFolder(const std::string &folder) const;
    std::string PerUserFolder(const std::string &folder) const;

    const std::string &root() const { return root_; }
    const std::string &user() const { return user_; }

  private:
    std::string root_;
    std::string user_;
    std::string previousDriveRoot_;
    bool hadDriveRoot_ = false;

    // Windows (temp_store_win32.cpp), where the drive is the real drive C:
    // the NPKI trees emptied before and after, the workstation's folders,
    // those of them this store created, and what a test made outside them.
    bool Inside(const std::string &windowsPath) const;
    void Track(const std::string &windowsPath) const;
    std::vector<std::string> npkiTrees_;
    std::vector<std::string> skeleton_;
    std::vector<std::string> created_;
    mutable std::vector<std::string> extras_;
    std::vector<std::pair<std::string, std::string>> hidden_;  // (path, aside)
};

}  // namespace tavtest

#endif  // TAV_TESTS_TEMP_STORE_H
