/*
 * SPDX-License-Identifier: Apache-2.0
 *
 * toolkit_script.h - C++ helpers over the scripted toolkit's control
 * interface.
 */
#ifndef TAV_TESTS_TOOLKIT_SCRIPT_H
#define TAV_TESTS_TOOLKIT_SCRIPT_H

#include <string>
#include <vector>

#include "scripted_toolkit.h"

namespace tavtest {

struct ToolkitCall {
    int function;
    long long args[3];
    std::string text;
    std::string bytes;
    bool hasSelect;
    CertSelect select;
    const void *selectPointer;
    const void *contextPointer;
};

class Toolkit {
  public:
    static void Reset() { skscript_reset(); }
    // The next call of fn fails with result `result`, setting code and
    // message for the getters.
    static void FailNext(int fn, int code, const char *message, int result = -999);
    // Every call of fn fails so.
    static void FailAlways(int fn, int code, const char *message, int result = -999);
    // Every call of fn succeeds and hands out these bytes.
    static void Output(int fn, const std::string &bytes, int result = 1);
    static void OutputNext(int fn, const std::string &bytes, int result = 1);
    static std::vector<ToolkitCall> Calls();
    static std::vector<ToolkitCall> CallsOf(int fn);
    // The functions called, in order, by name.
    static std::vector<std::string> Sequence();
    static const char *Name(int fn);
};

// The result a failed call of fn returns: negative for the two context
// calls, zero otherwise.
int FailureResult(int fn);

}  // namespace tavtest

#endif  // TAV_TESTS_TOOLKIT_SCRIPT_H
