/*
 * SPDX-License-Identifier: Apache-2.0
 *
 * guard.h - the one barrier between C++ and the host's C.
 *
 * Every exported function runs its operation through Guarded().  No
 * exception may reach the host, which would terminate: an allocation that
 * fails deep inside an operation (a huge local file, a long toolkit
 * message), or anything a platform call throws, ends the call the way the
 * export's rule for the step reached says (export_rules.h): with the
 * export's failure result, one of the library's own codes recorded (an
 * outcome that needs no memory), and whatever the step left half-done
 * undone.
 */
#ifndef TAV_API_GUARD_H
#define TAV_API_GUARD_H

#include <stddef.h>
#include <stdint.h>

#include "core/outcome.h"
#include "core/progress.h"

namespace tav {

// What an exception that ends an export in one step gives the host.
template <typename Result>
struct ExportRule {
    Result failure;           // the result returned
    int32_t code;             // the code recorded; 0: nothing is recorded
    void (*undo)() noexcept;  // what is undone first, or null
};

// Runs operation(progress) and returns its result; an exception ends the
// call with rules[the step reached].
template <typename Result, size_t Steps, typename Operation>
Result Guarded(const ExportRule<Result> (&rules)[Steps], Operation &&operation) noexcept {
    Progress progress;
    try {
        return operation(progress);
    } catch (...) {
        size_t step = static_cast<size_t>(progress.step());
        const ExportRule<Result> &rule = rules[step < Steps ? step : Steps - 1];
        if (rule.undo) rule.undo();
        if (rule.code != 0) SetOutcome(rule.code);
        return rule.failure;
    }
}

}  // namespace tav

#endif  // TAV_API_GUARD_H
