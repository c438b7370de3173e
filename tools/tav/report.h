/*
 * SPDX-License-Identifier: Apache-2.0
 *
 * report.h - how tav prints what an operation gave: one line for people
 * (the library's message beside its English text, notes after it on
 * standard error), or one JSON object per operation.
 */
#ifndef TAV_TOOL_REPORT_H
#define TAV_TOOL_REPORT_H

#include <string>
#include <utility>
#include <vector>

namespace tavtool {

// What one operation gave, ready to print.
struct Outcome {
    std::string operation;
    bool ok = false;
    std::string result;  // code page 949
    std::string plain;   // replaces "operation: result" in plain output
    int renewResult = -1;
    bool hasOutcome = false;  // the library's code and message are shown
    int code = 0;
    std::string message;                                      // code page 949
    std::vector<std::pair<std::string, std::string>> fields;  // JSON name, JSON value
    std::vector<std::string> notes;  // plain output: "tav: ..." lines after the first
};

// The operation's outcome as the library recorded it (code and message).
Outcome Reported(const std::string &operation, bool ok);

// "1103 <English> (<the library's message>)".
std::string OutcomeText(const Outcome &o);

// Prints an outcome: successes on standard output, failures on standard
// error; JSON always on standard output.
void PrintOutcome(bool json, const Outcome &o);

// The name of a TAV_IsCertNew result ("RENEW_DONE").
const char *RenewName(int result);

// A JSON string literal for a UTF-8 text.
std::string JsonString(const std::string &utf8);

// A store path as the user can open it: the file system's path, and on
// Linux the Windows path it stands for beside it.
std::string Shown(const std::string &storePath);
// The file system's path of a store path, as a JSON string.
std::string JsonPath(const std::string &storePath);

}  // namespace tavtool

#endif  // TAV_TOOL_REPORT_H
