// scripted_toolkit.cpp - the scripted certificate toolkit: the thirteen
// toolkit functions driven by a per-function script, with every call
// recorded.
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

// A step with its bytes owned here.
struct OwnedStep {
    int result = 1;
    bool setsError = false;
    int errorCode = 0;
    bool hasMessage = false;
    std::string errorMessage;
    bool hasBytes = false;
    std::vector<unsigned char> bytes;
};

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
    bool hasMessage = false;
    std::string lastMessage;
    // The buffer the message is handed out in, reused like a real
    // toolkit's static buffer.
    std::vector<char> messageBuffer;
    std::vector<std::unique_ptr<RecordedCall>> calls;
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

// A failure of the pass-through mode's own: the getters report it.
int OwnFailure(int code, const char *message) {
    S().lastCode = code;
    S().hasMessage = true;
    S().lastMessage = message;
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
    o.hasMessage = step->errorMessage != nullptr;
    if (o.hasMessage) o.errorMessage = step->errorMessage;
    o.hasBytes = step->bytes != nullptr;
    if (o.hasBytes) o.bytes.assign(step->bytes, step->bytes + step->count);
    return o;
}

RecordedCall &Record(int fn) {
    auto call = std::make_unique<RecordedCall>();
    call->call.function = fn;
    S().calls.push_back(std::move(call));
    return *S().calls.back();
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
        s.lastCode = 0;
        s.hasMessage = true;
        s.lastMessage.clear();
    }
    if (step.setsError) {
        s.lastCode = step.errorCode;
        s.hasMessage = step.hasMessage;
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
    s.hasMessage = false;
    s.lastMessage.clear();
    s.calls.clear();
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
    S().hasMessage = message != nullptr;
    S().lastMessage = message ? message : "";
}

SK_API int SK_CALL skscript_call_count(void) { return static_cast<int>(S().calls.size()); }

SK_API const SkCall *SK_CALL skscript_call(int index) {
    if (index < 0 || index >= skscript_call_count()) return nullptr;
    return &S().calls[static_cast<size_t>(index)]->call;
}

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
    if (!step.hasBytes && step.result != 0 && select && Passthrough() &&
        !skscript::LoadSelectedCertificate(select)) {
        return OwnFailure(kNoFolderCode, "no such certificate folder");
    }
    if (step.hasBytes && select) {
        size_t n = step.bytes.size() < sizeof select->certData ? step.bytes.size()
                                                               : sizeof select->certData;
        if (n) memcpy(select->certData, step.bytes.data(), n);
        select->certDataLen = static_cast<uint32_t>(step.bytes.size());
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
    if (step.hasBytes && select) {
        size_t n = step.bytes.size() < sizeof select->resultArea ? step.bytes.size()
                                                                 : sizeof select->resultArea - 1;
        if (n) memcpy(select->resultArea, step.bytes.data(), n);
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
    if (!step.hasBytes && step.result != 0 && info && Passthrough()) {
        std::string validTo;
        if (!skscript::ReadNotAfter(der, derLen, &validTo)) {
            return OwnFailure(kBadCertificateCode, "not a certificate");
        }
        memcpy(info->validTo, validTo.c_str(), validTo.size() + 1);
        return step.result;
    }
    if (step.hasBytes && info && !step.bytes.empty()) {
        // Written as scripted, without a terminating zero of its own, and
        // possibly running on into the bytes after validTo.
        size_t room = sizeof *info - offsetof(CertInfo, validTo);
        size_t n = step.bytes.size() < room ? step.bytes.size() : room;
        memcpy(reinterpret_cast<unsigned char *>(info) + offsetof(CertInfo, validTo),
               step.bytes.data(), n);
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
    if (step.hasBytes) {
        s.pemToBinBlock = step.bytes;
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
    if (step.hasBytes) {
        s.binToPemBlock.assign(step.bytes.begin(), step.bytes.end());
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
    if (!s.hasMessage) return nullptr;
    s.messageBuffer.assign(s.lastMessage.begin(), s.lastMessage.end());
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
