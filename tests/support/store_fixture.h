/*
 * SPDX-License-Identifier: Apache-2.0
 *
 * store_fixture.h - the fixture of the certificate operation tests: the
 * fake platform and the scripted toolkit over a real temporary store.
 */
#ifndef TAV_TESTS_STORE_FIXTURE_H
#define TAV_TESTS_STORE_FIXTURE_H

#include <string>

#include "library_fixture.h"
#include "temp_store.h"

namespace tavtest {

class StoreTest : public LibraryTest {
  protected:
    StoreTest() { Connected(); }

    std::string SharedFile(const std::string &folder, const char *file) const {
        return store.SharedFolder(folder) + "\\" + file;
    }
    std::string PerUserFile(const std::string &folder, const char *file) const {
        return store.PerUserFolder(folder) + "\\" + file;
    }
    // Puts a certificate folder with its key and certificate under a root.
    void PutFolder(const std::string &folderPath, const std::string &key, const std::string &cert) {
        MakeTree(folderPath);
        store.Write(folderPath + "\\signPri.key", key);
        store.Write(folderPath + "\\signCert.der", cert);
    }
    // Creates every missing directory of a Windows path.
    void MakeTree(const std::string &windowsPath) {
        for (size_t i = windowsPath.find('\\'); i != std::string::npos;
             i = windowsPath.find('\\', i + 1)) {
            store.MakeDirectory(windowsPath.substr(0, i));
        }
        store.MakeDirectory(windowsPath);
    }

    TempStore store;
};

}  // namespace tavtest

#endif  // TAV_TESTS_STORE_FIXTURE_H
