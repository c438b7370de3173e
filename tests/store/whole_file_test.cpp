// SPDX-License-Identifier: Apache-2.0
// Whole-file read and write over a real temporary store: what a read hands
// out, that every descriptor is closed, and that a write leaves the target
// with either its previous bytes or exactly the new ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include "library_fixture.h"
#include "store/store.h"
#include "temp_store.h"
#include "write_temporary.h"

namespace tavtest {
namespace {

// Exercises tav::ReadWholeFile and tav::WriteWholeFile on a real temporary drive, with the fake
// platform standing between the library and the system. A test prepares the target through store,
// clears the recorded calls, arms a fault or a beforeCall hook where it needs one, and then makes
// the call. Afterwards it looks at two sides: the drive, through store, and the platform calls
// with their paths, counts and descriptors, through fake. The cases of one test share both
// objects, so a case that counts calls or needs a certain previous file has to set that up itself.
const std::string kRoot = "C:\\Program Files\\NPKI\\SignKorea\\User";
const std::string kFolder = kRoot + "\\F";
const std::string kTarget = kFolder + "\\signPri.key";

// n bytes that a text-mode read or write would change: CR LF, a Ctrl-Z,
// zero bytes and bytes above 0x7F.
std::string Binary(size_t n) {
    std::string s(n, '\0');
    // 37 is odd, so the pattern runs through all 256 byte values before it repeats: index 5 gives
    // 196, index 7 gives 270 & 0xFF = 14. From 261 bytes on, the part behind the head holds every
    // value.
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 37 + 11) & 0xFF);
    // An array without a terminator, so sizeof head is exactly 5 and the zero byte in it counts as
    // data.
    const char head[] = {'\r', '\n', '\x1A', '\0', '\xFF'};
    // A short n cuts the head: Binary(1) is a lone CR, and Binary(0) stays empty.
    for (size_t i = 0; i < n && i < sizeof head; ++i) s[i] = head[i];
    return s;
}

// Fixture with the drive, the certificate folder on it and the helpers that turn recorded calls
// into lists of descriptors. The tests compare such lists whole, so a leaked descriptor, a double
// close and a close in another order all show up.
class WholeFileTest : public LibraryTest {
  protected:
    // The folder has to exist up front, because a write into a missing directory is expected to
    // fail, not to create it.
    WholeFileTest() { MakeTree(kFolder); }

    // Creates the parents from the drive down. For "C:\A\B" the loop makes "C:" and "C:\A", and
    // the call after it makes the full path, which has no closing "\" for the loop to find.
    // Parents that exist already are asked for again when a second tree is made on the same drive.
    void MakeTree(const std::string &windowsPath) {
        for (size_t i = windowsPath.find('\\'); i != std::string::npos;
             i = windowsPath.find('\\', i + 1)) {
            store.MakeDirectory(windowsPath.substr(0, i));
        }
        store.MakeDirectory(windowsPath);
    }

    // Puts the target back as a case expects it: with these bytes, or gone.
    void SetTarget(const std::optional<std::string> &bytes) {
        // The result is ignored because the target may be absent already. Removing first also
        // drops the permissions an earlier case left on the file.
        std::remove(store.HostPath(kTarget).c_str());
        if (bytes) store.Write(kTarget, *bytes);
    }

    // Entries of the drive named like a write's temporary file, folders
    // included (listed with their trailing "\"): a stray folder of such a
    // name must be left as it was.
    std::vector<std::string> Temporaries() const {
        std::vector<std::string> out;
        for (const auto &p : store.Tree()) {
            bool folder = !p.empty() && p.back() == '\\';
            // The check gets the path without its trailing "\", but the list keeps it as the tree
            // gave it, so a folder can be told from a file in the result.
            if (IsWriteTemporaryFile(folder ? p.substr(0, p.size() - 1) : p)) out.push_back(p);
        }
        return out;
    }

    // Descriptors that calls of op handed out, and those closed, in order.
    std::vector<long long> Opened(Op op) const {
        std::vector<long long> out;
        for (const auto &c : fake.CallsOf(op)) {
            // An injected fault is marked failed, and a refusal by the system itself, such as an
            // exclusive create on a taken name, leaves a negative handle. Neither gave out a
            // descriptor that would need closing.
            if (!c.failed && c.handle >= 0) out.push_back(c.handle);
        }
        return out;
    }
    // Takes in the closes of files opened in any way, and failed closes too, since the fake
    // releases the descriptor even then. Comparing it with Opened(op) therefore makes sense only
    // while op is the one kind of open since the calls were cleared.
    std::vector<long long> Closed() const {
        std::vector<long long> out;
        for (const auto &c : fake.CallsOf(Op::FileClose)) out.push_back(c.handle);
        return out;
    }

    // Built from pointer and size, so zero bytes inside the content don't end the string.
    static std::string Bytes(const tav::FileBlock &b) {
        return std::string(reinterpret_cast<const char *>(b.bytes.get()), b.size);
    }
    // A block as a caller might hand it in: not empty.
    static void Prefill(tav::FileBlock *b) {
        // With something in the block beforehand, a null pointer and size 0 after a failed read
        // prove that the read cleared it.
        b->bytes.reset(new unsigned char[3]{'x', 'y', 'z'});
        b->size = 3;
    }

    // GoogleTest constructs the fixture anew for each test, so files don't carry over from one
    // test to the next, but they do from one case to the next within a test.
    TempStore store;
};

// --- Read ------------------------------------------------------------------

TEST_F(WholeFileTest, ReadHandsOutTheContentAndAZero) {
    // 0 is the empty file, 1 and 5 lie within the special head bytes, and 65537 is one more than
    // 16 bits can count.
    for (size_t n : {size_t{0}, size_t{1}, size_t{5}, size_t{255}, size_t{4096}, size_t{65537}}) {
        SCOPED_TRACE(n);
        const std::string content = Binary(n);
        store.Write(kTarget, content);
        tav::FileBlock block;
        Prefill(&block);
        fake.ClearCalls();
        ASSERT_EQ(tav::ReadWholeFile(kTarget, &block), 0);
        EXPECT_EQ(block.size, n);
        // Holds for n = 0 as well: an empty file still yields a buffer, with the closing zero in
        // it.
        ASSERT_NE(block.bytes, nullptr);
        EXPECT_EQ(Bytes(block), content);
        // Index n lies one past the content, so the buffer has to be n + 1 bytes long while size
        // stays n.
        EXPECT_EQ(block.bytes[n], 0);
        // One read of the whole size.
        auto reads = fake.CallsOf(Op::FileRead);
        ASSERT_EQ(reads.size(), 1u);
        // An empty file is no exception: one read with count 0 is expected.
        EXPECT_EQ(reads[0].count, static_cast<long long>(n));
        EXPECT_EQ(Opened(Op::FileOpenRead).size(), 1u);
        EXPECT_EQ(Opened(Op::FileOpenRead), Closed());
    }
}

TEST_F(WholeFileTest, MissingFileIsNotOpened) {
    tav::FileBlock block;
    Prefill(&block);
    const std::string path = kFolder + "\\signCert.der";
    EXPECT_EQ(tav::ReadWholeFile(path, &block), -1);
    EXPECT_EQ(block.bytes, nullptr);
    EXPECT_EQ(block.size, 0u);
    // A single existence check on the exact path has to settle the matter, and the count of opens
    // below must stay at 0.
    auto checks = fake.CallsOf(Op::PathExists);
    ASSERT_EQ(checks.size(), 1u);
    EXPECT_EQ(checks[0].path, path);
    EXPECT_EQ(fake.CountOf(Op::FileOpenRead), 0);
}

TEST_F(WholeFileTest, FailedReadHandsOutNothingAndClosesTheFile) {
    struct Case {
        const char *name;
        std::string path;
        // Arms the fault on the fake just before the read. The directory case arms nothing, since
        // there the failure has to come from the path itself.
        std::function<void(FakePlatform &)> inject;
    } cases[] = {
        {"open fails", kTarget, [](FakePlatform &f) { f.FailOp(Op::FileOpenRead, 1); }},
        {"size unknown", kTarget, [](FakePlatform &f) { f.FailOp(Op::FileSize, 1); }},
        {"short read", kTarget, [](FakePlatform &f) { f.OverrideResult(Op::FileRead, 9, 1); }},
        {"nothing delivered", kTarget,
         [](FakePlatform &f) { f.OverrideResult(Op::FileRead, 0, 1); }},
        {"read error", kTarget, [](FakePlatform &f) { f.FailOp(Op::FileRead, 1); }},
        {"a directory at the path", kFolder, [](FakePlatform &) {}},
    };
    // Ten bytes, so the override of 9 is a read that falls short by one. The fake does read those
    // 9 into the buffer, and the library must still discard them.
    store.Write(kTarget, "0123456789");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        tav::FileBlock block;
        Prefill(&block);
        fake.ClearCalls();
        c.inject(fake);
        EXPECT_EQ(tav::ReadWholeFile(c.path, &block), -1);
        EXPECT_EQ(block.bytes, nullptr);
        EXPECT_EQ(block.size, 0u);
        // When the open itself fails both lists are empty, so this also demands that no close is
        // tried on an invalid descriptor.
        EXPECT_EQ(Opened(Op::FileOpenRead), Closed());
    }
}

// --- Write -----------------------------------------------------------------

TEST_F(WholeFileTest, WriteLeavesExactlyTheNewBytes) {
    struct Case {
        const char *name;
        // No value means that there is no file at the target before the write.
        std::optional<std::string> previous;
        std::string bytes;
    } cases[] = {
        {"over a longer file", std::string(100, 'o'), "new"},
        {"over a shorter file", std::string("ab"), std::string(1000, 'n')},
        {"a new file", std::nullopt, Binary(300)},
        {"untranslated bytes over a file", std::string("old\r\n"), Binary(70000)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SetTarget(c.previous);
        fake.ClearCalls();
        ASSERT_EQ(
            tav::WriteWholeFile(kTarget, c.bytes.data(), static_cast<uint32_t>(c.bytes.size())), 0);
        // Compares the whole file, so leftovers show: "new" written over 100 bytes without cutting
        // the file would leave 97 old ones behind it.
        EXPECT_EQ(store.Read(kTarget), c.bytes);
        EXPECT_TRUE(Temporaries().empty());
        // Has to come before the read below, whose own close would be added to Closed() without a
        // matching FileOpenNew.
        EXPECT_EQ(Opened(Op::FileOpenNew), Closed());
        tav::FileBlock block;
        ASSERT_EQ(tav::ReadWholeFile(kTarget, &block), 0);
        EXPECT_EQ(Bytes(block), c.bytes);
    }
}

TEST_F(WholeFileTest, NullBlockOrSizeZeroGivesAnEmptyFile) {
    struct Case {
        const char *name;
        const char *block;
        // Taken as 0 when the block is null: the case with size 7 must give an empty file and must
        // not read 7 bytes from nowhere.
        uint32_t size;
    } cases[] = {
        {"null block", nullptr, 0},
        {"null block with a size", nullptr, 7},
        {"size 0", "abc", 0},
    };
    for (const Case &c : cases) {
        for (bool existing : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (existing ? ", over a file" : ", new file"));
            SetTarget(existing ? std::optional<std::string>("previous bytes") : std::nullopt);
            EXPECT_EQ(tav::WriteWholeFile(kTarget, c.block, c.size), 0);
            // Checked apart from the content, so that an absent file can't pass for an empty one.
            ASSERT_TRUE(store.Exists(kTarget));
            EXPECT_EQ(store.Read(kTarget), "");
            EXPECT_TRUE(Temporaries().empty());
        }
    }
}

TEST_F(WholeFileTest, WriteIntoAMissingDirectoryCreatesNothing) {
    // The missing part moves outwards from the innermost folder to the drive, so a write that
    // creates just some levels of the path would be caught too.
    const struct {
        const char *name;
        std::string path;
    } cases[] = {
        {"certificate folder missing", kRoot + "\\G\\signPri.key"},
        {"store root missing", "C:\\Program Files\\NPKI\\SignKorea\\Other\\F\\signPri.key"},
        {"per-user root missing",
         "C:\\Users\\kim\\AppData\\LocalLow\\NPKI\\SignKorea\\User\\F\\signPri.key"},
        {"drive missing", "D:\\Program Files\\NPKI\\SignKorea\\User\\F\\signPri.key"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto before = store.Tree();
        fake.ClearCalls();
        EXPECT_EQ(tav::WriteWholeFile(c.path, "bytes", 5), -1);
        // The tree is compared as a whole: neither a parent folder nor a temporary file may have
        // appeared anywhere on the drive.
        EXPECT_EQ(store.Tree(), before);
        EXPECT_EQ(Opened(Op::FileOpenNew), Closed());
    }
}

TEST_F(WholeFileTest, FailedWriteKeepsTheTargetAndLeavesNoTemporaryFile) {
    // One fault for each step between creating the temporary file and putting it in the target's
    // place. The two overrides differ from the plain errors in that the call returns a count,
    // which the library has to compare with the size it asked for.
    struct Case {
        const char *name;
        std::function<void(FakePlatform &)> inject;
    } cases[] = {
        {"exclusive create fails", [](FakePlatform &f) { f.FailOp(Op::FileOpenNew, 1); }},
        {"write error", [](FakePlatform &f) { f.FailOp(Op::FileWrite, 1); }},
        {"short write", [](FakePlatform &f) { f.OverrideResult(Op::FileWrite, 5, 1); }},
        {"nothing written", [](FakePlatform &f) { f.OverrideResult(Op::FileWrite, 0, 1); }},
        {"commit fails", [](FakePlatform &f) { f.FailOp(Op::FileCommit, 1); }},
        {"replace fails", [](FakePlatform &f) { f.FailOp(Op::FileReplace, 1); }},
    };
    // 64 bytes, so the override of 5 leaves a temporary file with real but incomplete content,
    // which must then be removed.
    const std::string bytes = Binary(64);
    for (const Case &c : cases) {
        for (bool existing : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (existing ? ", over a file" : ", new file"));
            SetTarget(existing ? std::optional<std::string>("previous bytes") : std::nullopt);
            // Taken after SetTarget, so it lists the target in one round and lacks it in the
            // other.
            auto before = store.Tree();
            fake.ClearCalls();
            c.inject(fake);
            EXPECT_EQ(
                tav::WriteWholeFile(kTarget, bytes.data(), static_cast<uint32_t>(bytes.size())),
                -1);
            // The tree lists names, not contents, which is why the old bytes are checked
            // separately below.
            EXPECT_EQ(store.Tree(), before);
            if (existing) {
                EXPECT_EQ(store.Read(kTarget), "previous bytes");
            } else {
                EXPECT_FALSE(store.Exists(kTarget));
            }
            EXPECT_EQ(Opened(Op::FileOpenNew), Closed());
        }
    }
}

// Counts the fallible calls of one clean write, then repeats the write once for each of them with
// a fault in just that call. A platform call added to the write later is covered without a change
// here.
TEST_F(WholeFileTest, WhateverCallFailsTheTargetIsOldOrNewNeverMixed) {
    const std::string previous = "previous bytes of the key file";
    const std::string bytes = Binary(200);
    // The calls a clean write makes.
    SetTarget(previous);
    fake.ClearCalls();
    // Only the difference counts, so fallible calls made before this point don't disturb the
    // result.
    int start = fake.FallibleCallCount();
    ASSERT_EQ(tav::WriteWholeFile(kTarget, bytes.data(), static_cast<uint32_t>(bytes.size())), 0);
    const int calls = fake.FallibleCallCount() - start;
    // With no calls the loop below would not run and the test would pass without having checked a
    // thing.
    ASSERT_GT(calls, 0);
    // Without these a write cannot have put its bytes in place.
    const std::set<Op> essential = {Op::FileOpenNew, Op::FileWrite, Op::FileCommit,
                                    Op::FileReplace};

    for (int k = 1; k <= calls; ++k) {
        SCOPED_TRACE("fault in fallible call " + std::to_string(k));
        SetTarget(previous);
        auto before = store.Tree();
        fake.ClearCalls();
        // The fake compares with its running total, so k is added to the present count: at 40, k =
        // 3 makes call 43 fail.
        fake.FailNthCall(fake.FallibleCallCount() + k);
        int rc = tav::WriteWholeFile(kTarget, bytes.data(), static_cast<uint32_t>(bytes.size()));
        // 0 switches the fault off, so that it can't strike in later calls.
        fake.FailNthCall(0);
        std::optional<Op> failed;
        for (const auto &call : fake.Calls()) {
            if (call.failed) failed = call.op;
        }
        // Makes sure the fault was hit; otherwise this round would be one more clean write.
        ASSERT_TRUE(failed.has_value());
        SCOPED_TRACE(OpName(*failed));
        // A fault in another call may end in success or in failure. The next check then ties the
        // target's bytes to whichever result was returned.
        if (essential.count(*failed)) {
            EXPECT_EQ(rc, -1);
        }
        EXPECT_EQ(store.Read(kTarget), rc == 0 ? bytes : previous);
        // The target exists before and after, so the names must be the same whether the write
        // succeeded or not.
        EXPECT_EQ(store.Tree(), before);
        EXPECT_EQ(Opened(Op::FileOpenNew), Closed());
    }
}

TEST_F(WholeFileTest, TemporaryFileLiesInTheStoreRootAndIsCommittedFirst) {
    const std::string perUserRoot = "C:\\Users\\kim\\AppData\\LocalLow\\NPKI\\SignKorea\\User";
    // The fixture makes the shared tree only, and a write doesn't create folders.
    MakeTree(perUserRoot + "\\F");
    const struct {
        const char *name;
        std::string root;
        std::string target;
    } cases[] = {
        {"shared key file", kRoot, kTarget},
        {"shared certificate file", kRoot, kFolder + "\\signCert.der"},
        {"per-user key file", perUserRoot, perUserRoot + "\\F\\signPri.key"},
    };
    const std::string bytes = Binary(500);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fake.ClearCalls();
        std::optional<std::string> atReplace;
        // The hook runs after the paths are recorded but before the real replacement, the last
        // moment at which the temporary file can be read under its own name.
        fake.beforeCall = [&](const PlatformCall &call) {
            if (call.op == Op::FileReplace) atReplace = store.Read(call.path);
        };
        ASSERT_EQ(tav::WriteWholeFile(c.target, bytes.data(), static_cast<uint32_t>(bytes.size())),
                  0);
        // The hook refers to atReplace, which ends with this round, so it has to be taken off
        // before then.
        fake.beforeCall = nullptr;

        auto opens = fake.CallsOf(Op::FileOpenNew);
        ASSERT_EQ(opens.size(), 1u);
        const std::string temporary = opens[0].path;
        // The compared prefix includes the "\", so a sibling folder whose name merely starts like
        // the root doesn't match.
        ASSERT_EQ(temporary.compare(0, c.root.size() + 1, c.root + "\\"), 0) << temporary;
        std::string name = temporary.substr(c.root.size() + 1);
        // No further "\" means that the file lies directly in the root, not in the certificate
        // folder beside the target.
        EXPECT_EQ(name.find('\\'), std::string::npos) << name;
        EXPECT_TRUE(IsWriteTemporaryFile(name, false, TemporaryOf::Library)) << name;

        auto replaces = fake.CallsOf(Op::FileReplace);
        ASSERT_EQ(replaces.size(), 1u);
        EXPECT_EQ(replaces[0].path, temporary);
        EXPECT_EQ(replaces[0].path2, c.target);
        // The temporary file held all the bytes before it replaced the target.
        EXPECT_EQ(atReplace, bytes);

        // Written, committed and closed, in that order, before the replacement.
        std::vector<std::string> order;
        // Keeps the steps whose order matters and drops other calls, such as existence checks,
        // that may come between them.
        for (const auto &call : fake.Calls()) {
            if (call.op == Op::FileOpenNew || call.op == Op::FileWrite ||
                call.op == Op::FileCommit || call.op == Op::FileClose ||
                call.op == Op::FileReplace) {
                order.push_back(OpName(call.op));
            }
        }
        // An exact list, so it also demands a single write, and a close that comes before the
        // replacement.
        EXPECT_EQ(order, (std::vector<std::string>{"fileOpenNew", "fileWrite", "fileCommit",
                                                   "fileClose", "fileReplace"}));
        auto commits = fake.CallsOf(Op::FileCommit);
        ASSERT_EQ(commits.size(), 1u);
        // The commit has to go to the descriptor of the temporary file that was just written.
        EXPECT_EQ(commits[0].handle, opens[0].handle);
        EXPECT_EQ(Opened(Op::FileOpenNew), Closed());
        EXPECT_TRUE(Temporaries().empty());
        EXPECT_EQ(store.Read(c.target), bytes);
    }
}

TEST_F(WholeFileTest, TakenTemporaryNamesArePassedOver) {
    struct Case {
        const char *name;
        // How many names in a row are taken before one is left free.
        int taken;
        bool asDirectory;
    } cases[] = {
        {"a stray file", 1, false},
        {"a folder of that name", 1, true},
        {"three names in a row", 3, false},
    };
    const std::string bytes = "new key bytes";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SetTarget(std::string("previous bytes"));
        fake.ClearCalls();
        // Each name the write is about to take is taken just before.
        std::vector<std::string> strays;
        // The hook runs before the system's exclusive create, so the name is occupied by the time
        // it is tried. After c.taken strays it steps aside and the next create succeeds.
        fake.beforeCall = [&](const PlatformCall &call) {
            if (call.op != Op::FileOpenNew || static_cast<int>(strays.size()) >= c.taken) return;
            if (c.asDirectory) {
                store.MakeDirectory(call.path);
            } else {
                // Each stray holds its own path, so one that was overwritten or swapped with
                // another is noticed.
                store.Write(call.path, "stray " + call.path);
            }
            strays.push_back(call.path);
        };
        EXPECT_EQ(tav::WriteWholeFile(kTarget, bytes.data(), static_cast<uint32_t>(bytes.size())),
                  0);
        fake.beforeCall = nullptr;
        EXPECT_EQ(store.Read(kTarget), bytes);

        auto opens = fake.CallsOf(Op::FileOpenNew);
        // With three names taken, the first three creates fail and the fourth succeeds, which
        // makes four opens.
        ASSERT_EQ(static_cast<int>(opens.size()), c.taken + 1);
        std::set<std::string> names;
        for (const auto &o : opens) names.insert(o.path);
        // As many names as opens: a name that was refused is not tried again.
        EXPECT_EQ(names.size(), opens.size());
        auto replaces = fake.CallsOf(Op::FileReplace);
        ASSERT_EQ(replaces.size(), 1u);
        // The last create is the one that succeeded, so its file, and not a stray, must replace
        // the target.
        EXPECT_EQ(replaces[0].path, opens.back().path);

        // What was there is left as it was, and nothing else remains.
        std::vector<std::string> expected;
        for (const auto &s : strays) {
            if (c.asDirectory) {
                EXPECT_TRUE(store.IsDirectory(s)) << s;
                expected.push_back(s + "\\");
            } else {
                EXPECT_EQ(store.Read(s), "stray " + s);
                expected.push_back(s);
            }
        }
        // The strays come in the order they were tried, so they are sorted to compare with the
        // listing of the drive.
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(Temporaries(), expected);
        // The next case uses the same drive and would find these strays among its temporaries.
        for (const auto &s : strays) std::filesystem::remove(store.HostPath(s));
    }
}

TEST_F(WholeFileTest, WhenEveryTemporaryNameIsTakenTheWriteFails) {
    SetTarget(std::string("previous bytes"));
    std::vector<std::string> strays;
    fake.beforeCall = [&](const PlatformCall &call) {
        // A bound, so that a write that never gives up ends the test.
        if (call.op == Op::FileOpenNew && strays.size() < 10000) {
            store.Write(call.path, "stray");
            strays.push_back(call.path);
        }
    };
    EXPECT_EQ(tav::WriteWholeFile(kTarget, "new", 3), -1);
    fake.beforeCall = nullptr;
    EXPECT_LT(strays.size(), 10000u);
    EXPECT_EQ(store.Read(kTarget), "previous bytes");
    EXPECT_EQ(fake.CountOf(Op::FileWrite), 0);
    EXPECT_EQ(fake.CountOf(Op::FileReplace), 0);
    for (const auto &s : strays) EXPECT_EQ(store.Read(s), "stray") << s;
    EXPECT_EQ(Temporaries().size(), strays.size());
}

// The system's own folder commit: a folder that is there commits, one that
// is missing, or a file in a folder's place, does not.
TEST_F(WholeFileTest, FolderCommitSucceedsOnlyOnAFolder) {
    store.Write(kFolder + "\\signPri.key", "key");
    const struct {
        const char *name;
        std::string path;
        int result;
    } cases[] = {{"the folder", kFolder, 0},
                 {"a missing folder", kRoot + "\\missing", -1},
                 {"a file", kFolder + "\\signPri.key", -1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fake.ClearCalls();
        EXPECT_EQ(tav::CommitFolder(c.path), c.result);
        auto commits = fake.CallsOf(Op::DirectoryCommit);
        ASSERT_EQ(commits.size(), 1u);
        EXPECT_EQ(commits[0].path, c.path);
    }
}

#if !defined(_WIN32)
TEST_F(WholeFileTest, WrittenFilesAreReadableByTheOwnerOnly) {
    struct Case {
        const char *name;
        std::optional<mode_t> previousMode;
    } cases[] = {
        {"a new file", std::nullopt},
        {"over a world-readable file", 0644},
        {"over a read-only file", 0444},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SetTarget(c.previousMode ? std::optional<std::string>("old") : std::nullopt);
        if (c.previousMode) {
            ASSERT_EQ(chmod(store.HostPath(kTarget).c_str(), *c.previousMode), 0);
        }
        ASSERT_EQ(tav::WriteWholeFile(kTarget, "private key", 11), 0);
        struct stat st;
        ASSERT_EQ(stat(store.HostPath(kTarget).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(store.Read(kTarget), "private key");
    }
}
#endif

}  // namespace
}  // namespace tavtest
