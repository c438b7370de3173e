/*
 * SPDX-License-Identifier: Apache-2.0
 *
 * temp_drive.h - a temporary workstation drive for the stand-in's tests.
 *
 * Makes a fresh directory, points TAV_DRIVE_ROOT at it (the drive map puts
 * "C:\a\b" at "<root>/c/a/b") and removes it afterwards.  It holds what a
 * workstation with the authority's software has: "Program Files" and the
 * user's LocalLow folder with NPKI\SignKorea under it.  Paths are written
 * out here in full, not formed by the toolkit's layout code.
 */
#ifndef SKCOMDIF_TESTS_TEMP_DRIVE_H
#define SKCOMDIF_TESTS_TEMP_DRIVE_H

#include <string>

namespace skctest {

class TempDrive {
  public:
    explicit TempDrive(const std::string &user = "kim");
    ~TempDrive();
    TempDrive(const TempDrive &) = delete;
    TempDrive &operator=(const TempDrive &) = delete;

    // The real path of a Windows path ("C:\...") on this machine.
    std::string HostPath(const std::string &windowsPath) const;
    bool Exists(const std::string &windowsPath) const;
    std::string Read(const std::string &windowsPath) const;
    void Write(const std::string &windowsPath, const std::string &bytes) const;
    void MakeDirectory(const std::string &windowsPath) const;

    static const char kSharedRoot[];  // C:\Program Files\NPKI\SignKorea\User
    std::string PerUserRoot() const;  // C:\Users\<user>\AppData\LocalLow\NPKI\SignKorea\User
    std::string SharedFolder(const std::string &folder) const;
    std::string PerUserFolder(const std::string &folder) const;

    const std::string &root() const { return root_; }

  private:
    std::string root_;
    std::string user_;
    std::string previousDriveRoot_;
    bool hadDriveRoot_ = false;
};

}  // namespace skctest

#endif  // SKCOMDIF_TESTS_TEMP_DRIVE_H
