/*
 * export_guard.h - the barrier between C++ and the host's C.
 *
 * No exception may leave an exported function: an allocation that fails
 * deep inside an operation (a huge local file, a long toolkit text) ends
 * the operation with its failure result and an outcome, never the host.
 */
#ifndef TAV_EXPORT_GUARD_H
#define TAV_EXPORT_GUARD_H

#include <stdint.h>

#include "core/outcome.h"

namespace tav {

template <typename Result, typename Body>
Result GuardExport(Result failure, int32_t code, Body &&body) noexcept {
    try {
        return body();
    } catch (...) {
        try {
            SetOutcome(code);
        } catch (...) {
            // Not even the message fits: the result still reports failure.
        }
        return failure;
    }
}

}  // namespace tav

#endif  // TAV_EXPORT_GUARD_H
