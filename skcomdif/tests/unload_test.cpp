// SPDX-License-Identifier: Apache-2.0
// unload_test.cpp - libSKComdIF.so loaded and unloaded at run time, as a
// host may do: each load works on its own, and unloading frees what the
// converters handed out and the toolkit's library context (under
// LeakSanitizer nothing may be left at exit).  This executable does not
// link the toolkit, so that dlclose really unloads it.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "material.h"
#include "sk_toolkit.h"

using namespace skctest;

namespace {

struct Toolkit {
    void *handle = nullptr;
    template <typename F>
    F Get(const char *name) {
        return reinterpret_cast<F>(dlsym(handle, name));
    }
};

TEST(Unloading, EachLoadWorksAndUnloadingLeavesNothingBehind) {
    static TestCa ca;
    Cert cert = ca.Certify("unload", CachedRsaKey(1024), DaysFromNow(-1), DaysFromNow(30));
    const Bytes der = Der(cert.get());
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        Toolkit toolkit;
        toolkit.handle = dlopen(SKCOMDIF_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(toolkit.handle, nullptr) << dlerror();
        auto init = toolkit.Get<int (*)(ToolkitContext *, int, int)>("sk_if_cert_InitContextApp");
        auto bin2pem = toolkit.Get<int (*)(const unsigned char *, unsigned, char **)>(
            "sk_if_BIN2PEM");
        auto pem2bin = toolkit.Get<int (*)(const char *, unsigned char **, unsigned *)>(
            "sk_if_PEM2BIN");
        ASSERT_TRUE(init && bin2pem && pem2bin);
        ToolkitContext context{};
        ASSERT_EQ(init(&context, 0, 0), 0);
        char *pem = nullptr;
        ASSERT_EQ(bin2pem(der.data(), static_cast<unsigned>(der.size()), &pem), 1);
        unsigned char *back = nullptr;
        unsigned count = 0;
        ASSERT_EQ(pem2bin(pem, &back, &count), 1);
        EXPECT_EQ(Bytes(back, back + count), der);
        // Neither block is freed by us, and no sk_if_CleanUp: unload does it.
        EXPECT_EQ(dlclose(toolkit.handle), 0);
    }
}

}  // namespace
