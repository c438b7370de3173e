/*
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
#include "temp_store.h"
#include "toolkit/sk_toolkit.h"

namespace skctest {

enum class Root { kPerUser, kShared };

enum class Protect { kSeedSha1, kPbes2Seed, kPbes2Aes };

// A certificate with its key file, made for one test.
struct Pair {
    EVP_PKEY *key = nullptr;  // from the cache
    Cert cert;
    Bytes privateKeyInfo;
    Bytes keyFile;
};

struct PairSpec {
    int bits = 1024;
    Protect protect = Protect::kPbes2Seed;
    std::string password = "pass1234";
    long validFromDays = -30;
    long validToDays = 365;
    Bytes randomNum = {0x5A, 0x17, 0x93, 0x2C, 0x01, 0x88, 0xF0, 0x42};
    std::string cn = "\xED\x99\x8D\xEA\xB8\xB8\xEB\x8F\x99()0001234567890123";  // 홍길동()...
    int keyIndex = 0;
    long serial = 0;
};

Pair MakePair(const TestCa &ca, const PairSpec &spec);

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

    tavtest::TempStore store_{"kim"};
    ToolkitContext context_{};
};

}  // namespace skctest

#endif  // SKCOMDIF_TESTS_TOOLKIT_FIXTURE_H
