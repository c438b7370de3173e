// SPDX-License-Identifier: Apache-2.0
// libFuzzer target: the reply path.  The input is what a server sends to
// TAV_GetCert, through a fuzzer-controlled fake socket (its first byte
// chooses how the bytes are cut into recv pieces, whether the end of the
// stream is a close or an error, and the operating system's version), into
// Exchange, the field cutting and the store of a temporary drive.
//
// Every result is compared with a reading of the same bytes made here from
// first principles (strtok for the fields), so the target finds wrong
// answers as well as crashes: any difference aborts.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/client_state.h"
#include "core/outcome.h"
#include "fake_platform.h"
#include "robust_support.h"
#include "tav_client.h"
#include "toolkit_script.h"
#include "write_temporary.h"

namespace {

using tavtest::FakePlatform;
using tavtest::Op;

constexpr int kPriorCode = 4242;
// Recv piece sizes by the low four bits of the first byte; 0: one piece.
constexpr size_t kPieceSizes[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 13, 16, 64, 100, 256, 1000, 4096};
constexpr uint32_t kMaxReply = 16u * 1024u * 1024u;
constexpr size_t kFolderRoom = 2565;
constexpr size_t kNameMax = 255;  // of the POSIX file systems the stand-in writes to

tavtest::Sandbox *g_box = nullptr;

void Cleanup() {
    delete g_box;
    g_box = nullptr;
}

[[noreturn]] void Mismatch(const std::string &what) {
    fprintf(stderr, "fuzz_reply: %s\n", what.c_str());
    abort();
}

struct Expected {
    std::optional<std::string> folder;  // the result; nullopt: null
    int code = kPriorCode;
    std::string last;
    bool perUser = false;
    std::string key, cert;
    std::string left;  // bytes the exchange must leave unread
};

bool RefusedName(const std::string &name) {
    if (name.empty() || name.size() >= kFolderRoom) return true;
    if (name.find_first_of("\\/:") != std::string::npos) return true;
    return name.find_first_not_of(". ") == std::string::npos;
}

// What the download must make of this stream.
Expected Model(const std::string &stream, size_t piece, bool errorAtEnd, bool perUserOs) {
    Expected e;
    e.last = "OLD";
    e.code = 1103;
    size_t first = piece == 0 ? stream.size() : std::min(piece, stream.size());
    e.left = stream.substr(std::min<size_t>(first, 4));
    if (first < 4) return e;
    uint32_t m = (static_cast<uint32_t>(static_cast<unsigned char>(stream[0])) << 24) |
                 (static_cast<uint32_t>(static_cast<unsigned char>(stream[1])) << 16) |
                 (static_cast<uint32_t>(static_cast<unsigned char>(stream[2])) << 8) |
                 static_cast<uint32_t>(static_cast<unsigned char>(stream[3]));
    if (m == 0 || m > kMaxReply) return e;
    size_t available = stream.size() - 4;
    e.left = available > m ? stream.substr(4 + m) : std::string();
    if (available < m && errorAtEnd) return e;
    std::string body = stream.substr(4, std::min<size_t>(m, available));
    std::string text = body.substr(0, body.find('\0'));
    if (text == "#") return e;

    std::vector<char> copy(text.begin(), text.end());
    copy.push_back('\0');
    std::vector<std::string> fields;
    for (char *t = strtok(copy.data(), "$"); t && fields.size() < 3; t = strtok(nullptr, "$")) {
        fields.push_back(t);
    }
    if (fields.empty() || RefusedName(fields[0])) {
        e.last = "";
        return e;
    }
    e.last = fields[0];
    if (fields.size() < 3) return e;
    e.key = fields[1];
    e.cert = fields[2];
    e.perUser = perUserOs && e.key.size() > 770;
    if (fields[0].size() > kNameMax) {
        e.code = 1104;
        return e;
    }
    e.folder = fields[0];
    e.code = kPriorCode;
    return e;
}

std::string Show(const std::string &s) {
    std::string out;
    for (unsigned char c : s.substr(0, 60)) {
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            char b[8];
            snprintf(b, sizeof b, "\\x%02X", c);
            out += b;
        }
    }
    return out + (s.size() > 60 ? "..." : "") + " (" + std::to_string(s.size()) + " bytes)";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    g_box = new tavtest::Sandbox;
    atexit(Cleanup);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const unsigned mode = data[0];
    const std::string stream(reinterpret_cast<const char *>(data) + 1, size - 1);
    const size_t piece = kPieceSizes[mode & 0x0F];
    const bool errorAtEnd = (mode & 0x80) != 0;
    const bool perUserOs = (mode & 0x40) == 0;

    tav::ResetStateForTesting();
    tavtest::Toolkit::Reset();
    Expected e = Model(stream, piece, errorAtEnd, perUserOs);
    {
        FakePlatform fake;
        fake.osMajor = perUserOs ? 10 : 5;
        fake.recvAfterEnd = errorAtEnd ? -1 : 0;
        if (piece == 0) {
            fake.QueueRecv(stream);
        } else {
            for (size_t at = 0; at < stream.size(); at += piece)
                fake.QueueRecv(stream.substr(at, piece));
        }
        tav::ClientState &state = tav::State();
        state.serverSocket = FakePlatform::kSocket;
        state.lastFolder = "OLD";
        tav::SetOutcome(kPriorCode, "prior");

        const char *result = TAV_GetCert("u");

        if (static_cast<bool>(result) != static_cast<bool>(e.folder)) {
            Mismatch("result " + (result ? Show(result) : std::string("null")) + ", expected " +
                     (e.folder ? Show(*e.folder) : std::string("null")));
        }
        if (result && *e.folder != result)
            Mismatch("folder " + Show(result) + " vs " + Show(*e.folder));
        if (state.lastErrorCode != e.code) {
            Mismatch("code " + std::to_string(state.lastErrorCode) + ", expected " +
                     std::to_string(e.code));
        }
        if (e.code != kPriorCode && state.lastMessage != tav::OutcomeMessage(e.code))
            Mismatch("message");
        if (state.lastFolder != e.last)
            Mismatch("lastFolder " + Show(state.lastFolder) + " vs " + Show(e.last));
        if (state.keptReplies.size() != (result ? 1u : 0u)) Mismatch("kept replies");
        for (const auto &c : fake.Calls()) {
            bool mutating = c.op == Op::FileOpenWrite || c.op == Op::FileOpenNew ||
                            c.op == Op::FileReplace || c.op == Op::DirectoryCommit ||
                            c.op == Op::DirectoryCreate || c.op == Op::FileDelete ||
                            c.op == Op::DirectoryRemove;
            if (mutating && !g_box->WindowsPathInStore(c.path)) {
                Mismatch(std::string(tavtest::OpName(c.op)) +
                         " outside the store: " + Show(c.path));
            }
        }
        // Exchange never reads past the announced body.
        if (fake.RecvLeft() != e.left)
            Mismatch("left on the connection " + Show(fake.RecvLeft()) + ", expected " +
                     Show(e.left));
    }

    tavtest::TempStore &store = g_box->store();
    std::string root = e.perUser ? store.PerUserRoot()
                                 : std::string(tavtest::TempStore::kSharedRoot);
    if (e.folder) {
        std::string folder = root + "\\" + *e.folder;
        if (tavtest::ReadHostFile(store.HostPath(folder + "\\signPri.key")) != e.key)
            Mismatch("key file");
        if (tavtest::ReadHostFile(store.HostPath(folder + "\\signCert.der")) != e.cert)
            Mismatch("cert file");
    }
    // No temporary file stays behind, whatever happened; then the store is
    // emptied for the next input.
    namespace fs = std::filesystem;
    std::error_code ec;
    for (const std::string &r :
         {store.PerUserRoot(), std::string(tavtest::TempStore::kSharedRoot)}) {
        for (auto it = fs::directory_iterator(store.HostPath(r), ec);
             !ec && it != fs::directory_iterator(); it.increment(ec)) {
            if (tavtest::IsWriteTemporaryFile(it->path().string(), !it->is_regular_file(ec))) {
                Mismatch("temporary file left");
            }
        }
        ec.clear();
    }
    fs::remove_all(store.HostPath(store.PerUserRoot()), ec);
    fs::remove_all(store.HostPath("C:\\Program Files\\NPKI"), ec);
    tav::ResetStateForTesting();
    return 0;
}
