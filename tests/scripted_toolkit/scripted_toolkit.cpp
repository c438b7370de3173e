// SPDX-License-Identifier: Apache-2.0
// scripted_toolkit.cpp - the scripted certificate toolkit: the thirteen
// toolkit functions driven by a per-function script, with the latest calls
// recorded.
//
// A call allocates nothing for the script's texts and bytes: they are
// owned once, when scripted, and shared from then on, so that a test can
// make the library's own allocations fail while the toolkit runs (a long
// toolkit message whose copy cannot be made).
#include "scripted_toolkit.h"

#include <stdlib.h>

#include <string.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "passthrough.h"

namespace {

// Codes of the pass-through mode's own failures.
constexpr int kBadPemCode = 9001;
constexpr int kNoFolderCode = 9002;
constexpr int kBadCertificateCode = 9003;

using SharedText = std::shared_ptr<const std::string>;
using SharedBytes = std::shared_ptr<const std::vector<unsigned char>>;

// A step with its bytes owned here (null: none scripted).
struct OwnedStep {
    int result = 1;
    bool setsError = false;
    int errorCode = 0;
    SharedText errorMessage;
    SharedBytes bytes;
};

// How many calls the record keeps: the latest ones.  A call's record holds
// a whole CertSelect (12 KB), and a host driven through the pass-through
// mode makes calls for as long as it runs.
constexpr size_t kCallRecordLimit = 256;

struct RecordedCall {
    SkCall call{};
    std::string text;
    std::vector<unsigned char> bytes;
};

struct Script {
    OwnedStep standing[SK_FUNCTION_COUNT];
    std::deque<OwnedStep> queued[SK_FUNCTION_COUNT];
    int quirks = 0;
    int lastCode = 0;
    SharedText lastMessage;  // null: no message
    // The buffer the message is handed out in, reused like a real
    // toolkit's static buffer; made large enough for every message
    // scripted, when it is scripted.
    std::vector<char> messageBuffer;
    // The latest calls, oldest first from calls[firstCall]; records are
    // reused once the ring is full.
    std::vector<std::unique_ptr<RecordedCall>> calls;
    size_t firstCall = 0;
    long long droppedCalls = 0;
    // Converter blocks: each lives until the next call of the same
    // converter, sk_if_CleanUp or unload.
    std::vector<unsigned char> pemToBinBlock;
    bool pemToBinLive = false;
    std::vector<char> binToPemBlock;
    bool binToPemLive = false;
};

Script &S() {
    static Script script;
    return script;
}

bool Passthrough() {
    const char *env = getenv("SKSCRIPT_PASSTHROUGH");
    return (S().quirks & SK_MODE_PASSTHROUGH) || (env && strcmp(env, "1") == 0);
}

// Room in the message buffer for a message scripted now.
void MakeRoomFor(const SharedText &message) {
    if (message) S().messageBuffer.reserve(message->size() + 1);
}

// A failure of the pass-through mode's own: the getters report it.
int OwnFailure(int code, const char *message) {
    S().lastCode = code;
    S().lastMessage = std::make_shared<const std::string>(message);
    MakeRoomFor(S().lastMessage);
    return 0;
}

OwnedStep DefaultStep(int fn) {
    OwnedStep step;
    step.result = (fn == SK_INIT_CONTEXT || fn == SK_PRESET_CONTEXT) ? 0 : 1;
    return step;
}

OwnedStep Own(const SkStep *step) {
    OwnedStep o;
    o.result = step->result;
    o.setsError = step->setsError != 0;
    o.errorCode = step->errorCode;
    if (step->errorMessage)
        o.errorMessage = std::make_shared<const std::string>(step->errorMessage);
    MakeRoomFor(o.errorMessage);
    if (step->bytes) {
        o.bytes = std::make_shared<const std::vector<unsigned char>>(step->bytes,
                                                                     step->bytes + step->count);
    }
    return o;
}

RecordedCall &Record(int fn) {
    Script &s = S();
    RecordedCall *rc;
    if (s.calls.size() < kCallRecordLimit) {
        s.calls.push_back(std::make_unique<RecordedCall>());
        rc = s.calls.back().get();
    } else {
        // The oldest record makes way for this call.
        rc = s.calls[s.firstCall].get();
        s.firstCall = (s.firstCall + 1) % s.calls.size();
        ++s.droppedCalls;
        rc->text.clear();
        rc->bytes.clear();
    }
    rc->call = SkCall{};
    rc->call.function = fn;
    return *rc;
}

void RecordSelect(RecordedCall &rc, CertSelect *select) {
    rc.call.selectPointer = select;
    if (select) {
        rc.call.hasSelect = 1;
        memcpy(&rc.call.select, select, sizeof *select);
    }
}

// Takes the step for this call and applies its error effect.
OwnedStep Next(int fn) {
    Script &s = S();
    OwnedStep step;
    if (!s.queued[fn].empty()) {
        step = s.queued[fn].front();
        s.queued[fn].pop_front();
    } else {
        step = s.standing[fn];
    }
    if (s.quirks & SK_QUIRK_CALLS_RESET_ERROR) {
        static const SharedText kEmpty = std::make_shared<const std::string>();
        s.lastCode = 0;
        s.lastMessage = kEmpty;
    }
    if (step.setsError) {
        s.lastCode = step.errorCode;
        s.lastMessage = step.errorMessage;
    }
    return step;
}

}  // namespace

extern "C" {

SK_API void SK_CALL skscript_reset(void) {
    Script &s = S();
    for (int fn = 0; fn < SK_FUNCTION_COUNT; ++fn) {
        s.standing[fn] = DefaultStep(fn);
        s.queued[fn].clear();
    }
    s.quirks = 0;
    s.lastCode = 0;
    s.lastMessage.reset();
    s.calls.clear();
    s.firstCall = 0;
    s.droppedCalls = 0;
}

SK_API void SK_CALL skscript_set(int fn, const SkStep *step) {
    if (fn >= 0 && fn < SK_FUNCTION_COUNT && step) S().standing[fn] = Own(step);
}

SK_API void SK_CALL skscript_queue(int fn, const SkStep *step) {
    if (fn >= 0 && fn < SK_FUNCTION_COUNT && step) S().queued[fn].push_back(Own(step));
}

SK_API void SK_CALL skscript_set_quirks(int quirks) { S().quirks = quirks; }

SK_API void SK_CALL skscript_set_error(int code, const char *message) {
    S().lastCode = code;
    S().lastMessage = message ? std::make_shared<const std::string>(message) : nullptr;
    MakeRoomFor(S().lastMessage);
}

SK_API int SK_CALL skscript_call_count(void) { return static_cast<int>(S().calls.size()); }

SK_API const SkCall *SK_CALL skscript_call(int index) {
    Script &s = S();
    if (index < 0 || index >= skscript_call_count()) return nullptr;
    return &s.calls[(s.firstCall + static_cast<size_t>(index)) % s.calls.size()]->call;
}

SK_API long long SK_CALL skscript_dropped_calls(void) { return S().droppedCalls; }

SK_API int SK_CALL skscript_live_blocks(void) {
    return (S().pemToBinLive ? 1 : 0) + (S().binToPemLive ? 1 : 0);
}

// --- The toolkit --------------------------------------------------------

SK_API int SK_CALL sk_if_cert_InitContextApp(ToolkitContext *context, int a, int b) {
    RecordedCall &rc = Record(SK_INIT_CONTEXT);
    rc.call.contextPointer = context;
    rc.call.args[0] = a;
    rc.call.args[1] = b;
    return Next(SK_INIT_CONTEXT).result;
}

SK_API int SK_CALL sk_if_CleanUp(int a) {
    RecordedCall &rc = Record(SK_CLEANUP);
    rc.call.args[0] = a;
    S().pemToBinBlock.clear();
    S().pemToBinLive = false;
    S().binToPemBlock.clear();
    S().binToPemLive = false;
    return Next(SK_CLEANUP).result;
}

SK_API int SK_CALL sk_if_CertSetSelectExt(CertSelect *select, unsigned int mode,
                                          unsigned int options) {
    RecordedCall &rc = Record(SK_SET_SELECT);
    RecordSelect(rc, select);
    rc.call.args[0] = mode;
    rc.call.args[1] = options;
    OwnedStep step = Next(SK_SET_SELECT);
    if (!step.bytes && step.result != 0 && select && Passthrough() &&
        !skscript::LoadSelectedCertificate(select)) {
        return OwnFailure(kNoFolderCode, "no such certificate folder");
    }
    if (step.bytes && select) {
        const std::vector<unsigned char> &bytes = *step.bytes;
        size_t n = bytes.size() < sizeof select->certData ? bytes.size() : sizeof select->certData;
        if (n) memcpy(select->certData, bytes.data(), n);
        select->certDataLen = static_cast<uint32_t>(bytes.size());
    }
    return step.result;
}

SK_API int SK_CALL sk_if_cert_preset_context(ToolkitContext *context, CertSelect *select) {
    RecordedCall &rc = Record(SK_PRESET_CONTEXT);
    rc.call.contextPointer = context;
    RecordSelect(rc, select);
    return Next(SK_PRESET_CONTEXT).result;
}

SK_API int SK_CALL sk_if_CertManager_ChangePWD(CertSelect *select) {
    RecordSelect(Record(SK_CHANGE_PWD), select);
    return Next(SK_CHANGE_PWD).result;
}

SK_API int SK_CALL sk_if_VerifyPassword(CertSelect *select) {
    RecordSelect(Record(SK_VERIFY), select);
    OwnedStep step = Next(SK_VERIFY);
    if (step.bytes && select) {
        const std::vector<unsigned char> &bytes = *step.bytes;
        size_t n = bytes.size() < sizeof select->resultArea ? bytes.size()
                                                            : sizeof select->resultArea - 1;
        if (n) memcpy(select->resultArea, bytes.data(), n);
        select->resultArea[n] = '\0';
    }
    return step.result;
}

SK_API int SK_CALL sk_if_CertManager_CertNew(CertSelect *select) {
    RecordSelect(Record(SK_CERT_NEW), select);
    return Next(SK_CERT_NEW).result;
}

SK_API int SK_CALL sk_if_CertExtract(const unsigned char *der, unsigned int derLen,
                                     CertInfo *info) {
    RecordedCall &rc = Record(SK_CERT_EXTRACT);
    rc.call.args[0] = derLen;
    if (der) rc.bytes.assign(der, der + derLen);
    rc.call.bytes = rc.bytes.data();
    rc.call.count = derLen;
    OwnedStep step = Next(SK_CERT_EXTRACT);
    if (!step.bytes && step.result != 0 && info && Passthrough()) {
        std::string validTo;
        if (!skscript::ReadNotAfter(der, derLen, &validTo)) {
            return OwnFailure(kBadCertificateCode, "not a certificate");
        }
        memcpy(info->validTo, validTo.c_str(), validTo.size() + 1);
        return step.result;
    }
    if (step.bytes && info && !step.bytes->empty()) {
        // Written as scripted, without a terminating zero of its own, and
        // possibly running on into the bytes after validTo.
        const std::vector<unsigned char> &bytes = *step.bytes;
        size_t room = sizeof *info - offsetof(CertInfo, validTo);
        size_t n = bytes.size() < room ? bytes.size() : room;
        memcpy(reinterpret_cast<unsigned char *>(info) + offsetof(CertInfo, validTo), bytes.data(),
               n);
    }
    return step.result;
}

SK_API int SK_CALL sk_if_SetExipreCheckSkip(int skip) {
    RecordedCall &rc = Record(SK_EXPIRE_SKIP);
    rc.call.args[0] = skip;
    return Next(SK_EXPIRE_SKIP).result;
}

SK_API int SK_CALL sk_if_PEM2BIN(const char *pem, unsigned char **bytes, unsigned int *count) {
    RecordedCall &rc = Record(SK_PEM2BIN);
    if (pem) rc.text = pem;
    rc.call.text = rc.text.c_str();
    OwnedStep step = Next(SK_PEM2BIN);
    Script &s = S();
    s.pemToBinBlock.clear();
    s.pemToBinLive = false;
    if (step.result == 0) return 0;
    if (step.bytes) {
        s.pemToBinBlock = *step.bytes;
    } else if (Passthrough()) {
        if (!skscript::PemDecode(pem, &s.pemToBinBlock)) return OwnFailure(kBadPemCode, "bad PEM");
    } else if (pem) {
        s.pemToBinBlock.assign(pem, pem + strlen(pem));
    }
    s.pemToBinLive = true;
    // A block of its own even when empty, so the pointer is never null.
    s.pemToBinBlock.reserve(s.pemToBinBlock.size() + 1);
    *bytes = s.pemToBinBlock.data();
    *count = static_cast<unsigned int>(s.pemToBinBlock.size());
    return step.result;
}

SK_API int SK_CALL sk_if_BIN2PEM(const unsigned char *bytes, unsigned int count, char **pem) {
    RecordedCall &rc = Record(SK_BIN2PEM);
    if (bytes) rc.bytes.assign(bytes, bytes + count);
    rc.call.bytes = rc.bytes.data();
    rc.call.count = count;
    rc.call.args[0] = count;
    OwnedStep step = Next(SK_BIN2PEM);
    Script &s = S();
    s.binToPemBlock.clear();
    s.binToPemLive = false;
    if (step.result == 0) return 0;
    if (step.bytes) {
        s.binToPemBlock.assign(step.bytes->begin(), step.bytes->end());
    } else if (Passthrough()) {
        std::string text = skscript::PemEncode(bytes, bytes ? count : 0);
        s.binToPemBlock.assign(text.begin(), text.end());
    } else if (bytes) {
        s.binToPemBlock.assign(bytes, bytes + count);
    }
    s.binToPemBlock.push_back('\0');
    s.binToPemLive = true;
    *pem = s.binToPemBlock.data();
    return step.result;
}

SK_API const char *SK_CALL sk_if_GetLastErrorMsg(void) {
    Record(SK_GET_MESSAGE);
    Script &s = S();
    if (!s.lastMessage) return nullptr;
    // Within the room made when the message was scripted: no allocation.
    s.messageBuffer.assign(s.lastMessage->begin(), s.lastMessage->end());
    s.messageBuffer.push_back('\0');
    return s.messageBuffer.data();
}

SK_API int SK_CALL sk_if_GetLastErrorCode(void) {
    Record(SK_GET_CODE);
    Script &s = S();
    if ((s.quirks & SK_QUIRK_CODE_CLOBBERS_MESSAGE) && !s.messageBuffer.empty()) {
        memset(s.messageBuffer.data(), 'X', s.messageBuffer.size() - 1);
    }
    return s.lastCode;
}

}  // extern "C"

namespace {
// The script starts out in its reset state.
struct ScriptInit {
    ScriptInit() { skscript_reset(); }
} g_scriptInit;
}  // namespace
