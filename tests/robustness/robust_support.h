/*
 * SPDX-License-Identifier: Apache-2.0
 *
 * robust_support.h - what the robustness suites share: a sandbox around
 * the temporary drive with files that must never change, snapshots of the
 * whole sandbox, the open-descriptor count and a per-run leak check.
 */
#ifndef TAV_TESTS_ROBUST_SUPPORT_H
#define TAV_TESTS_ROBUST_SUPPORT_H

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "temp_store.h"

namespace tavtest {

// Every file and directory of a tree: relative path -> content, with
// directories as "<dir>".
using Snapshot = std::map<std::string, std::string>;

// A sandbox directory that holds the temporary drive and, around it and
// inside the drive but outside the store, files a run must never touch.
class Sandbox {
  public:
    explicit Sandbox(const std::string &user = "kim");
    ~Sandbox();
    Sandbox(const Sandbox &) = delete;
    Sandbox &operator=(const Sandbox &) = delete;

    TempStore &store() { return *store_; }
    Snapshot Take() const;

    // The relative paths (as Take() names them) of the store: the shared
    // tree from "Program Files\NPKI" down, and the per-user root.
    bool InStore(const std::string &relative) const;
    // True when a Windows path lies inside the store.
    bool WindowsPathInStore(const std::string &windowsPath) const;

    // Paths (relative) of differences outside the store between two
    // snapshots.
    std::vector<std::string> ChangedOutsideStore(const Snapshot &before,
                                                 const Snapshot &after) const;

    const std::string &outer() const { return outer_; }
    std::string sharedTree() const;   // relative path of C:\Program Files\NPKI
    std::string perUserRoot() const;  // relative path of the per-user root

  private:
    std::string outer_;
    std::string driveRelative_;  // the drive root relative to outer_
    std::unique_ptr<TempStore> store_;
};

// Open descriptors of the process.
int OpenDescriptorCount();

// True when the build has a leak checker that can run between runs.
bool LeakCheckAvailable();
// Runs the leak checker now; true when it found leaked blocks (reported on
// stderr).
bool LeaksNow();

// Reads a whole host file; empty when missing.
std::string ReadHostFile(const std::string &path);

}  // namespace tavtest

#endif  // TAV_TESTS_ROBUST_SUPPORT_H
