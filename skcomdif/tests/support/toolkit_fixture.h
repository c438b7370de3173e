/*
 * SPDX-License-Identifier: Apache-2.0
 *
 * toolkit_fixture.h - a temporary workstation for tests of the shared
 * stand-in: a drive with both store roots, the platform settings pointed at
 * it, the toolkit initialised, and helpers that put certificate folders in
 * place and read them back.
 */
#ifndef SKCOMDIF_TESTS_TOOLKIT_FIXTURE_H
#define SKCOMDIF_TESTS_TOOLKIT_FIXTURE_H

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "material.h"
#include "temp_drive.h"
#include "sk_toolkit.h"

namespace skctest {

enum class Root { kPerUser, kShared };

class ToolkitTest : public ::testing::Test {
  protected:
    ToolkitTest();
    ~ToolkitTest() override;
    void SetUp() override;

    std::string FolderPath(Root root, const std::string &folder) const;
    std::string FilePath(Root root, const std::string &folder, const char *file) const;
    void PutFolder(Root root, const std::string &folder, const Bytes &cert, const Bytes *keyFile);
    void PutPair(Root root, const std::string &folder, const Pair &pair);
    Bytes ReadFile(Root root, const std::string &folder, const char *file) const;

    // A zeroed record naming the folder, with the passwords given.
    std::unique_ptr<CertSelect> Record(const std::string &folder, const std::string &password = "",
                                       const std::string &newPassword = "") const;
    // Selects and, on success, presets; the toolkit's code otherwise.
    int SelectAndPreset(CertSelect *record, unsigned mode);

    static TestCa &Ca();

    skctest::TempDrive store_{"kim"};
    ToolkitContext context_{};
};

}  // namespace skctest

#endif  // SKCOMDIF_TESTS_TOOLKIT_FIXTURE_H
