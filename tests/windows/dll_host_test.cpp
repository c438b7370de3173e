// SPDX-License-Identifier: Apache-2.0
// dll_host_test.cpp - TAV_Client.dll as a host uses it: loaded with
// LoadLibraryA, its twelve functions found by name and by ordinal and
// called through __cdecl pointers, the scripted toolkit as SKComdIF.dll
// beside it, a scripted server on 127.0.0.1, and the real store on the
// prefix's drive C.
//
// Runs in both prefixes: on Windows 7 a long key goes to the per-user
// root, on XP there is only the shared root.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "expected_messages.h"
#include "fake_platform.h"
#include "script_server.h"
#include "temp_store.h"
#include "toolkit_script.h"
#include "win32_test_support.h"

namespace tavtest {
namespace {

// The exported functions as a host declares them.
using ConnectFn = int(__cdecl *)(const char *, int);
using InitFn = const char *(__cdecl *)(void);
using IntFn = int(__cdecl *)(void);
using TextFn = const char *(__cdecl *)(void);
using GetCertFn = const char *(__cdecl *)(const char *);
using SetCertFn = const char *(__cdecl *)(const char *, const char *, const char *);
using LocalDelCertFn = const char *(__cdecl *)(const char *, const char *);
using VerifyFn = const char *(__cdecl *)(const char *, const char *);
using ChangePasswordFn = const char *(__cdecl *)(const char *, const char *, const char *);
using IsCertNewFn = int(__cdecl *)(const char *, const char *, const char *);

struct Export {
    const char *name;
    int ordinal;
};

const Export kExports[] = {
    {"TAV_ChangePassword", 1}, {"TAV_Connect", 2},  {"TAV_DelCert", 3},
    {"TAV_Disconnect", 4},     {"TAV_GetCert", 5},  {"TAV_GetErrorCode", 6},
    {"TAV_GetErrorMsg", 7},    {"TAV_Init", 8},     {"TAV_IsCertNew", 9},
    {"TAV_LocalDelCert", 10},  {"TAV_SetCert", 11}, {"TAV_VerifyPassword", 12},
};

// Whether an address lies in the image of module.
bool InModule(HMODULE module, FARPROC p) {
    MEMORY_BASIC_INFORMATION info;
    if (VirtualQuery(reinterpret_cast<const void *>(p), &info, sizeof info) == 0) return false;
    return info.AllocationBase == reinterpret_cast<void *>(module);
}

template <typename F>
F Resolve(HMODULE module, const char *name) {
    return reinterpret_cast<F>(reinterpret_cast<void *>(GetProcAddress(module, name)));
}

// The library as a host holds it: loaded, every function resolved by name.
class Library {
  public:
    Library() : module_(LoadLibraryA("TAV_Client.dll")) {
        if (!module_) return;
        Connect = Resolve<ConnectFn>(module_, "TAV_Connect");
        Init = Resolve<InitFn>(module_, "TAV_Init");
        Disconnect = Resolve<IntFn>(module_, "TAV_Disconnect");
        GetCert = Resolve<GetCertFn>(module_, "TAV_GetCert");
        SetCert = Resolve<SetCertFn>(module_, "TAV_SetCert");
        LocalDelCert = Resolve<LocalDelCertFn>(module_, "TAV_LocalDelCert");
        DelCert = Resolve<IntFn>(module_, "TAV_DelCert");
        VerifyPassword = Resolve<VerifyFn>(module_, "TAV_VerifyPassword");
        ChangePassword = Resolve<ChangePasswordFn>(module_, "TAV_ChangePassword");
        IsCertNew = Resolve<IsCertNewFn>(module_, "TAV_IsCertNew");
        GetErrorCode = Resolve<IntFn>(module_, "TAV_GetErrorCode");
        GetErrorMsg = Resolve<TextFn>(module_, "TAV_GetErrorMsg");
    }
    ~Library() {
        if (module_) FreeLibrary(module_);
    }
    Library(const Library &) = delete;
    Library &operator=(const Library &) = delete;

    HMODULE module() const { return module_; }
    std::string Message() const {
        const char *m = GetErrorMsg();
        return m ? m : "<null>";
    }

    ConnectFn Connect = nullptr;
    InitFn Init = nullptr;
    IntFn Disconnect = nullptr;
    GetCertFn GetCert = nullptr;
    SetCertFn SetCert = nullptr;
    LocalDelCertFn LocalDelCert = nullptr;
    IntFn DelCert = nullptr;
    VerifyFn VerifyPassword = nullptr;
    ChangePasswordFn ChangePassword = nullptr;
    IsCertNewFn IsCertNew = nullptr;
    IntFn GetErrorCode = nullptr;
    TextFn GetErrorMsg = nullptr;

  private:
    HMODULE module_;
};

std::string Utf8(const char *cp949) {
    if (cp949 == nullptr) return "<null>";
    bool ok = false;
    std::string text = Cp949ToUtf8(cp949, &ok);
    return ok ? text : "<not code page 949>";
}

const char *ExpectedText(int code) {
    for (const ExpectedMessage &e : kExpectedMessages) {
        if (e.code == code) return e.utf8;
    }
    return "<no such code>";
}

// A port on 127.0.0.1 where nothing listens, found without starting the
// host's own socket layer.
constexpr int kClosedPort = 1;

// --- Loading -----------------------------------------------------------------

TEST(DllLoad, LoadingStartsTheSocketLayerAndItOutlivesDisconnect) {
    // Nothing in this process has started Winsock yet.
    SOCKET before = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(before, INVALID_SOCKET);
    ASSERT_EQ(WSAGetLastError(), WSANOTINITIALISED);

    Library lib;
    ASSERT_NE(lib.module(), nullptr) << "LoadLibraryA failed: " << GetLastError();
    SOCKET after = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_NE(after, INVALID_SOCKET) << WSAGetLastError();
    closesocket(after);

    // TAV_Connect starts the layer once more and TAV_Disconnect undoes only
    // that start: the one made at load stays.
    EXPECT_EQ(lib.Connect("127.0.0.1", kClosedPort), 0);
    EXPECT_EQ(lib.GetErrorCode(), 1001);
    EXPECT_EQ(lib.Disconnect(), 1);
    SOCKET later = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_NE(later, INVALID_SOCKET) << WSAGetLastError();
    closesocket(later);
}

TEST(DllLoad, ConnectRightAfterLoadReachesTheServer) {
    Toolkit::Reset();
    ClearAccessCodeSettings();
    ASSERT_TRUE(SetEnvironmentVariableA("TAV_ACCESS_CODE", "LOADCODE1"));
    Library lib;
    ASSERT_NE(lib.module(), nullptr);
    ScriptServer server({Answer("OK")});
    ASSERT_EQ(lib.Connect("127.0.0.1", server.port()), 1);
    const char *hello = lib.Init();
    ASSERT_NE(hello, nullptr);
    EXPECT_STREQ(hello, "OK");
    EXPECT_EQ(lib.Disconnect(), 1);
    server.Join();
    ASSERT_EQ(server.Requests().size(), 1u);
    EXPECT_EQ(server.Requests()[0], RequestFrame('V', "LOADCODE1"));
    ClearAccessCodeSettings();
}

// A host that unloads the library without disconnecting loses no socket:
// FreeLibrary closes the connection.
TEST(DllLoad, UnloadingClosesAConnectionLeftOpen) {
    ConnectionCounter server;
    {
        Library lib;
        ASSERT_NE(lib.module(), nullptr);
        ASSERT_EQ(lib.Connect("127.0.0.1", server.port()), 1);
        for (int waited = 0; server.Accepted() < 1 && waited < 20000; waited += 10) Sleep(10);
        ASSERT_EQ(server.Accepted(), 1);
        Sleep(50);
        EXPECT_EQ(server.OpenAfter(1, 0), 1);  // open while loaded
    }                                          // FreeLibrary
    EXPECT_EQ(server.OpenAfter(1, 20000), 0);
}

class DllExports : public ::testing::TestWithParam<Export> {
  protected:
    Library lib;
};

TEST_P(DllExports, FoundByNameAndByOrdinalAsTheSameFunctionOfTheDll) {
    ASSERT_NE(lib.module(), nullptr);
    FARPROC byName = GetProcAddress(lib.module(), GetParam().name);
    FARPROC byOrdinal = GetProcAddress(lib.module(), MAKEINTRESOURCEA(GetParam().ordinal));
    ASSERT_NE(byName, nullptr);
    EXPECT_EQ(byName, byOrdinal);
    EXPECT_TRUE(InModule(lib.module(), byName));
}

INSTANTIATE_TEST_SUITE_P(All, DllExports, ::testing::ValuesIn(kExports),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(DllExportsAbsent, NoDecoratedOtherlyCasedOrFurtherEntries) {
    Library lib;
    ASSERT_NE(lib.module(), nullptr);
    for (const char *name : {"_TAV_Connect", "TAV_Connect@8", "tav_connect", "TAV_CONNECT",
                             "LibraryStartup", "sk_if_CleanUp"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(GetProcAddress(lib.module(), name), nullptr);
    }
    EXPECT_EQ(GetProcAddress(lib.module(), MAKEINTRESOURCEA(13)), nullptr);
}

TEST(DllVersion, ResourceNamesTheProductAndTheProjectVersion) {
    char path[MAX_PATH];
    Library lib;
    ASSERT_NE(lib.module(), nullptr);
    ASSERT_GT(GetModuleFileNameA(lib.module(), path, sizeof path), 0u);
    DWORD ignored = 0;
    DWORD size = GetFileVersionInfoSizeA(path, &ignored);
    ASSERT_GT(size, 0u);
    std::vector<char> info(size);
    ASSERT_TRUE(GetFileVersionInfoA(path, 0, size, info.data()));

    VS_FIXEDFILEINFO *fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueA(info.data(), "\\", reinterpret_cast<void **>(&fixed), &length));
    EXPECT_EQ(fixed->dwFileVersionMS, (TAV_EXPECT_VERSION_MAJOR << 16u) | TAV_EXPECT_VERSION_MINOR);
    EXPECT_EQ(fixed->dwFileVersionLS, TAV_EXPECT_VERSION_PATCH << 16u);
    EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_DLL));

    char *text = nullptr;
    ASSERT_TRUE(VerQueryValueA(info.data(), "\\StringFileInfo\\040904b0\\ProductName",
                               reinterpret_cast<void **>(&text), &length));
    EXPECT_STREQ(text, "TAV_Client");
    ASSERT_TRUE(VerQueryValueA(info.data(), "\\StringFileInfo\\040904b0\\FileVersion",
                               reinterpret_cast<void **>(&text), &length));
    EXPECT_STREQ(text, TAV_EXPECT_VERSION);
}

// --- Calls through __cdecl pointers -------------------------------------------

class DllCalls : public ::testing::Test {
  protected:
    DllCalls() {
        Toolkit::Reset();
        ClearAccessCodeSettings();
    }
    ~DllCalls() override { ClearAccessCodeSettings(); }
    Library lib;
};

TEST_F(DllCalls, NothingIsPublishedAtLoadAndDelCertChangesNothing) {
    ASSERT_NE(lib.module(), nullptr);
    EXPECT_EQ(lib.GetErrorCode(), 0);
    EXPECT_EQ(lib.GetErrorMsg(), nullptr);
    EXPECT_EQ(lib.DelCert(), 0);
    EXPECT_EQ(lib.GetErrorCode(), 0);
    EXPECT_EQ(lib.GetErrorMsg(), nullptr);
}

TEST_F(DllCalls, RefusedConnectionReadsBackInKorean) {
    ASSERT_NE(lib.module(), nullptr);
    EXPECT_EQ(lib.Connect("127.0.0.1", kClosedPort), 0);
    EXPECT_EQ(lib.GetErrorCode(), 1001);
    EXPECT_EQ(Utf8(lib.GetErrorMsg()), ExpectedText(1001));
}

TEST_F(DllCalls, UnknownUserReadsBackInKorean) {
    ASSERT_NE(lib.module(), nullptr);
    ASSERT_TRUE(SetEnvironmentVariableA("TAV_ACCESS_CODE", "ENVCODE-1"));
    ScriptServer server({Answer("OK"), Answer("#")});
    ASSERT_EQ(lib.Connect("127.0.0.1", server.port()), 1);
    ASSERT_NE(lib.Init(), nullptr);
    EXPECT_EQ(lib.GetCert("nobody"), nullptr);
    EXPECT_EQ(lib.GetErrorCode(), 1103);
    EXPECT_EQ(Utf8(lib.GetErrorMsg()), ExpectedText(1103));
    EXPECT_EQ(lib.Disconnect(), 1);
}

struct AccessCodeSource {
    const char *name;
    const char *environment;
    const char *currentUser;
    const char *localMachine;
    const char *sent;
};

class DllAccessCode : public DllCalls, public ::testing::WithParamInterface<AccessCodeSource> {};

TEST_P(DllAccessCode, HandshakeCarriesTheConfiguredCode) {
    ASSERT_NE(lib.module(), nullptr);
    const AccessCodeSource &c = GetParam();
    if (c.environment) {
        ASSERT_TRUE(SetEnvironmentVariableA("TAV_ACCESS_CODE", c.environment));
    }
    if (c.currentUser) {
        ASSERT_TRUE(SetRegistryAccessCode(HKEY_CURRENT_USER, c.currentUser));
    }
    if (c.localMachine) {
        ASSERT_TRUE(SetRegistryAccessCode(HKEY_LOCAL_MACHINE, c.localMachine));
    }
    ScriptServer server({Answer("OK")});
    ASSERT_EQ(lib.Connect("127.0.0.1", server.port()), 1);
    const char *hello = lib.Init();
    ASSERT_NE(hello, nullptr);
    EXPECT_STREQ(hello, "OK");
    EXPECT_EQ(lib.Disconnect(), 1);
    server.Join();
    ASSERT_EQ(server.Requests().size(), 1u);
    EXPECT_EQ(server.Requests()[0], RequestFrame('V', c.sent));
}

INSTANTIATE_TEST_SUITE_P(Sources, DllAccessCode,
                         ::testing::Values(AccessCodeSource{"Environment", "ENVCODE-1", "USERCODE1",
                                                            "HOSTCODE1", "ENVCODE-1"},
                                           AccessCodeSource{"CurrentUser", nullptr, "USERCODE1",
                                                            "HOSTCODE1", "USERCODE1"},
                                           AccessCodeSource{"LocalMachine", nullptr, nullptr,
                                                            "HOSTCODE1", "HOSTCODE1"}),
                         [](const auto &info) { return std::string(info.param.name); });

// --- Certificates on the real drive ---------------------------------------------

std::vector<std::string> Names(const std::string &dir) {
    std::vector<std::string> out;
    WIN32_FIND_DATAA data;
    HANDLE h = FindFirstFileA((dir + "\\*").c_str(), &data);
    if (h == INVALID_HANDLE_VALUE) return out;
    do {
        std::string name = data.cFileName;
        if (name != "." && name != "..") out.push_back(name);
    } while (FindNextFileA(h, &data));
    FindClose(h);
    std::sort(out.begin(), out.end());
    return out;
}

unsigned long ExpectedMajor() {
    const char *v = getenv("TAV_EXPECT_OS_MAJOR");
    return v ? strtoul(v, nullptr, 10) : 0;
}

std::string RunningUser() {
    const char *v = getenv("TAV_EXPECT_USER");
    return v ? v : "";
}

struct StoreCase {
    const char *name;
    size_t keySize;
    bool perUserOnWindows7;  // where the key goes when the system has both roots
};

class DllStore : public ::testing::TestWithParam<StoreCase> {
  protected:
    DllStore() : store(RunningUser()) {
        Toolkit::Reset();
        ClearAccessCodeSettings();
        SetEnvironmentVariableA("TAV_ACCESS_CODE", "STORECODE");
    }
    ~DllStore() override { ClearAccessCodeSettings(); }

    // The root the download must use in this prefix, and the other one.
    bool PerUser() const { return GetParam().perUserOnWindows7 && ExpectedMajor() >= 6; }
    std::string Root() const { return PerUser() ? store.PerUserRoot() : TempStore::kSharedRoot; }
    std::string OtherRoot() const {
        return PerUser() ? TempStore::kSharedRoot : store.PerUserRoot();
    }

    TempStore store;
    Library lib;
};

TEST_P(DllStore, DownloadReplaceUploadAndRemoveRealFiles) {
    ASSERT_NE(lib.module(), nullptr);
    ASSERT_NE(ExpectedMajor(), 0u) << "run through ctest";
    const std::string key1(GetParam().keySize, '1');
    const std::string key2(GetParam().keySize, '2');
    const std::string cert1 = "CERT-ONE", cert2 = "CERT-TWO";
    ScriptServer server({Answer("OK"), Answer("F$" + key1 + "$" + cert1),
                         Answer("F$" + key2 + "$" + cert2), Answer("OK")});
    ASSERT_EQ(lib.Connect("127.0.0.1", server.port()), 1);
    ASSERT_NE(lib.Init(), nullptr);

    const std::string folder = Root() + "\\F";
    const char *got = lib.GetCert("user-1");
    ASSERT_NE(got, nullptr) << lib.GetErrorCode();
    EXPECT_STREQ(got, "F");
    EXPECT_EQ(ReadWin32File(folder + "\\signPri.key"), key1);
    EXPECT_EQ(ReadWin32File(folder + "\\signCert.der"), cert1);
    EXPECT_FALSE(store.Exists(OtherRoot() + "\\F"));

    // The second download replaces both files in place; no temporary file
    // stays in the folder or the root.
    ASSERT_NE(lib.GetCert("user-1"), nullptr) << lib.GetErrorCode();
    EXPECT_EQ(ReadWin32File(folder + "\\signPri.key"), key2);
    EXPECT_EQ(ReadWin32File(folder + "\\signCert.der"), cert2);
    EXPECT_EQ(Names(folder), (std::vector<std::string>{"signCert.der", "signPri.key"}));
    EXPECT_EQ(Names(Root()), (std::vector<std::string>{"F"}));

    const char *stored = lib.SetCert("user-1", "F", "pw");
    ASSERT_NE(stored, nullptr) << lib.GetErrorCode();
    EXPECT_STREQ(stored, "OK");

    const char *removed = lib.LocalDelCert(nullptr, "");
    ASSERT_NE(removed, nullptr) << lib.GetErrorCode();
    EXPECT_EQ(Utf8(removed), kExpectedSuccessText);
    EXPECT_FALSE(store.Exists(folder));
    EXPECT_TRUE(store.IsDirectory(Root()));

    EXPECT_EQ(lib.Disconnect(), 1);
    server.Join();
    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0], RequestFrame('V', "STORECODE"));
    EXPECT_EQ(requests[3], RequestFrame('W', "user-1$F$" + key2 + "$" + cert2));
}

TEST_P(DllStore, KeyThatCannotBeReplacedStaysWholeAndNoTemporaryRemains) {
    ASSERT_NE(lib.module(), nullptr);
    const std::string folder = Root() + "\\F";
    // A certificate already there, its key file held open by another
    // program that shares it for reading only: Windows refuses to replace it.
    for (size_t i = folder.find('\\'); i != std::string::npos; i = folder.find('\\', i + 1)) {
        store.MakeDirectory(folder.substr(0, i));
    }
    store.MakeDirectory(folder);
    store.Write(folder + "\\signPri.key", "OLD KEY");
    store.Write(folder + "\\signCert.der", "OLD CERT");
    HANDLE holder = CreateFileA((folder + "\\signPri.key").c_str(), GENERIC_READ, FILE_SHARE_READ,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);

    const std::string key(GetParam().keySize, 'N');
    ScriptServer server({Answer("OK"), Answer("F$" + key + "$NEW CERT")});
    ASSERT_EQ(lib.Connect("127.0.0.1", server.port()), 1);
    ASSERT_NE(lib.Init(), nullptr);
    EXPECT_EQ(lib.GetCert("user-1"), nullptr);
    CloseHandle(holder);
    EXPECT_EQ(lib.GetErrorCode(), 1104);
    EXPECT_EQ(Utf8(lib.GetErrorMsg()), ExpectedText(1104));
    EXPECT_EQ(ReadWin32File(folder + "\\signPri.key"), "OLD KEY");
    EXPECT_EQ(ReadWin32File(folder + "\\signCert.der"), "OLD CERT");
    EXPECT_EQ(Names(folder), (std::vector<std::string>{"signCert.der", "signPri.key"}));
    EXPECT_EQ(Names(Root()), (std::vector<std::string>{"F"}));
    EXPECT_EQ(lib.Disconnect(), 1);
}

INSTANTIATE_TEST_SUITE_P(Keys, DllStore,
                         ::testing::Values(StoreCase{"LongKey", 900, true},
                                           StoreCase{"ShortKey", 700, false}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavtest
