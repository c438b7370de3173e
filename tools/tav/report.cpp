// SPDX-License-Identifier: Apache-2.0
// report.cpp - printing outcomes, plain and JSON.
#include "report.h"

#include <stdio.h>

#include <iostream>

#include "encoding.h"
#include "english.h"
#include "local_store.h"
#include "tav_client.h"

namespace tavtool {

// Turns the result of an operation into text, either one readable line or one JSON object.
// Reported fills an Outcome with the library's own code and message, callers may add to it, and
// PrintOutcome picks the layout. Library text arrives in code page 949 and is converted only while
// printing. RenewName maps a number to a name through its position in the table, so the table's
// order and the bound of 6 must change together.
const char *RenewName(int result) {
    static const char *const names[] = {
        "RENEW_NOT_DUE",       "RENEW_DONE",         "RENEW_FAILED",       "RENEW_EXPIRED",
        "RENEW_UPLOAD_FAILED", "RENEW_TOOLKIT_2501", "RENEW_SELECT_FAILED"};
    return (result >= 0 && result <= 6) ? names[result] : "RENEW_UNKNOWN";
}

std::string JsonString(const std::string &utf8) {
    std::string out = "\"";
    // The bytes are read as unsigned so that UTF-8 bytes from 0x80 up are not taken for negative
    // values below 0x20; they are copied unchanged.
    for (unsigned char c : utf8) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20) {
                char buf[8];
                snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

Outcome Reported(const std::string &operation, bool ok) {
    Outcome o;
    o.operation = operation;
    o.ok = ok;
    o.hasOutcome = true;
    o.code = TAV_GetErrorCode();
    const char *m = TAV_GetErrorMsg();
    // A std::string must not be built from a null pointer. Null becomes an empty message, which
    // OutcomeText leaves out.
    o.message = m ? m : "";
    return o;
}

// "1103 no certificate came ... (인증서 ...)": the code, its English text and
// the library's own message.
std::string OutcomeText(const Outcome &o) {
    std::string s = std::to_string(o.code);
    const char *english = EnglishMessage(o.code);
    if (english) s += std::string(" ") + english;
    if (!o.message.empty())
        s += english ? " (" + FromCp949(o.message) + ")" : " " + FromCp949(o.message);
    return s;
}

void PrintOutcome(bool json, const Outcome &o) {
    if (json) {
        std::string line = "{\"operation\":" + JsonString(o.operation) +
                           ",\"ok\":" + (o.ok ? "true" : "false");
        if (!o.result.empty()) line += ",\"result\":" + JsonString(Cp949ToUtf8(o.result));
        // The default of -1 means no renewal took place; 0 is a real result, RENEW_NOT_DUE.
        if (o.renewResult >= 0) {
            line += ",\"renewResult\":" + std::to_string(o.renewResult) +
                    ",\"renewName\":" + JsonString(RenewName(o.renewResult));
        }
        if (o.hasOutcome) {
            line += ",\"code\":" + std::to_string(o.code) +
                    ",\"message\":" + JsonString(Cp949ToUtf8(o.message));
            if (const char *english = EnglishMessage(o.code)) {
                line += ",\"english\":" + JsonString(english);
            }
        }
        // Names and values are appended as they are, so each value must already be valid JSON,
        // with texts passed through JsonString first.
        for (const auto &f : o.fields) line += ",\"" + f.first + "\":" + f.second;
        std::cout << line << "}" << std::endl;
        return;
    }
    std::ostream &out = o.ok ? std::cout : std::cerr;
    // A plain text replaces the whole line, including the library's code and message.
    if (!o.plain.empty()) {
        out << o.plain;
    } else {
        out << o.operation << ": ";
        if (o.renewResult >= 0) out << o.renewResult << " " << RenewName(o.renewResult);
        else if (o.ok) out << (o.result.empty() ? "ok" : FromCp949(o.result));
        else out << "failed";
        // After a renewal the outcome goes in brackets, as in "2 RENEW_FAILED (1103 ...)";
        // otherwise it follows a colon, as in "failed: 1103 ...".
        if (o.hasOutcome)
            out << (o.renewResult >= 0 ? " (" : ": ") << OutcomeText(o)
                << (o.renewResult >= 0 ? ")" : "");
    }
    out << std::endl;
    for (const std::string &n : o.notes) std::cerr << "tav: " << n << std::endl;
}

std::string Shown(const std::string &storePath) {
    std::string host = HostPath(storePath);
    // With no file system path to show, the store path stands alone.
    if (host.empty()) return FromCp949(storePath);
    if (host == storePath) return FromCp949(host);
    return FromCp949(host) + " (" + FromCp949(storePath) + ")";
}

std::string JsonPath(const std::string &storePath) {
    return JsonString(Cp949ToUtf8(HostPath(storePath)));
}

}  // namespace tavtool
