// SPDX-License-Identifier: Apache-2.0
// toolkit_script.cpp - C++ helpers over the scripted toolkit.
#include "toolkit_script.h"

namespace tavtest {

// Builds the SkStep records that script the toolkit and copies its call log back out for checking.
// A step goes either into a queue for a coming call or in as the standing answer of one function.
// Calls() snapshots the log into ToolkitCall values, and CallsOf() and Sequence() are both derived
// from that snapshot.
int FailureResult(int fn) { return (fn == SK_INIT_CONTEXT || fn == SK_PRESET_CONTEXT) ? -1 : 0; }

namespace {
SkStep FailStep(int fn, int code, const char *message, int result) {
    SkStep step{};
    // -999 is the header's default and means no result was given: SK_INIT_CONTEXT then fails with
    // -1 and SK_PRESET_CONTEXT too, other functions with 0. A result of -999 itself therefore
    // cannot be scripted.
    step.result = result == -999 ? FailureResult(fn) : result;
    step.setsError = 1;
    step.errorCode = code;
    step.errorMessage = message;
    return step;
}
SkStep OutputStep(const std::string &bytes, int result) {
    SkStep step{};
    step.result = result;
    // The step borrows the string's buffer and no copy is made here, so the pointer is good only
    // while the caller's string lives unchanged.
    step.bytes = reinterpret_cast<const unsigned char *>(bytes.data());
    step.count = static_cast<unsigned>(bytes.size());
    return step;
}
}  // namespace

void Toolkit::FailNext(int fn, int code, const char *message, int result) {
    SkStep step = FailStep(fn, code, message, result);
    skscript_queue(fn, &step);
}

void Toolkit::FailAlways(int fn, int code, const char *message, int result) {
    SkStep step = FailStep(fn, code, message, result);
    skscript_set(fn, &step);
}

void Toolkit::Output(int fn, const std::string &bytes, int result) {
    SkStep step = OutputStep(bytes, result);
    skscript_set(fn, &step);
}

void Toolkit::OutputNext(int fn, const std::string &bytes, int result) {
    SkStep step = OutputStep(bytes, result);
    skscript_queue(fn, &step);
}

std::vector<ToolkitCall> Toolkit::Calls() {
    std::vector<ToolkitCall> out;
    for (int i = 0; i < skscript_call_count(); ++i) {
        const SkCall *c = skscript_call(i);
        ToolkitCall t{};
        t.function = c->function;
        for (int k = 0; k < 3; ++k) t.args[k] = c->args[k];
        if (c->text) t.text = c->text;
        // Assigning with the count keeps zero bytes inside the data; null text or bytes leave an
        // empty string.
        if (c->bytes) t.bytes.assign(reinterpret_cast<const char *>(c->bytes), c->count);
        t.hasSelect = c->hasSelect != 0;
        t.select = c->select;
        t.selectPointer = c->selectPointer;
        t.contextPointer = c->contextPointer;
        out.push_back(t);
    }
    return out;
}

std::vector<ToolkitCall> Toolkit::CallsOf(int fn) {
    std::vector<ToolkitCall> out;
    for (const auto &c : Calls()) {
        if (c.function == fn) out.push_back(c);
    }
    return out;
}

const char *Toolkit::Name(int fn) {
    static const char *const names[] = {
        "InitContextApp", "CleanUp",         "CertSetSelectExt", "preset_context",     "ChangePWD",
        "VerifyPassword", "CertNew",         "CertExtract",      "SetExpireCheckSkip", "PEM2BIN",
        "BIN2PEM",        "GetLastErrorMsg", "GetLastErrorCode",
    };
    // The table is indexed by function number, so its order must follow the SK_ constants.
    return (fn >= 0 && fn < SK_FUNCTION_COUNT) ? names[fn] : "?";
}

std::vector<std::string> Toolkit::Sequence() {
    std::vector<std::string> out;
    for (const auto &c : Calls()) out.push_back(Name(c.function));
    return out;
}

}  // namespace tavtest
