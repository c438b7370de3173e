/*
 * SPDX-License-Identifier: Apache-2.0
 *
 * toolkit_plan.h - the scripted toolkit's standing behaviour for one
 * scenario, kept so that a sweep can replay "the same, but the j-th call
 * of this function fails".
 */
#ifndef TAV_TESTS_TOOLKIT_PLAN_H
#define TAV_TESTS_TOOLKIT_PLAN_H

#include <map>
#include <string>
#include <vector>

#include "toolkit_script.h"

namespace tavtest {

class ToolkitPlan {
  public:
    // Every call of fn succeeds and hands out bytes.
    void Output(int fn, const std::string &bytes) {
        steps_[fn] = bytes;
        Toolkit::Output(fn, bytes);
    }

    // The next call of fn fails after occurrence - 1 calls that behave as
    // planned.
    void FailOccurrence(int fn, int occurrence, int code, const char *message) const {
        auto it = steps_.find(fn);
        for (int i = 1; i < occurrence; ++i) {
            if (it != steps_.end()) {
                Toolkit::OutputNext(fn, it->second);
            } else {
                SkStep plain{};
                plain.result = (fn == SK_INIT_CONTEXT || fn == SK_PRESET_CONTEXT) ? 0 : 1;
                skscript_queue(fn, &plain);
            }
        }
        Toolkit::FailNext(fn, code, message);
    }

  private:
    std::map<int, std::string> steps_;
};

// The two getters describe a failure; they have none of their own, so a
// sweep never makes them fail.
inline bool ToolkitCallCanFail(int fn) { return fn != SK_GET_MESSAGE && fn != SK_GET_CODE; }

}  // namespace tavtest

#endif  // TAV_TESTS_TOOLKIT_PLAN_H
