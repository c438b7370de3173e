/*
 * SPDX-License-Identifier: Apache-2.0
 *
 * diagnostics.h - the host's diagnostic hook: how a host that wants to
 * know why a secure connection attempt failed can be told, without a
 * function of the library's own beyond its twelve exports (whose names
 * and ordinals hosts depend on).
 *
 * The host defines, in its executable, a function of the type
 * TavDiagnosticHook under the name kDiagnosticHookName and exports it from
 * the executable (Linux: in its dynamic symbol table, e.g. default
 * visibility and -rdynamic; Windows: __declspec(dllexport) in the .exe).
 * The library looks it up each time it has something to tell and, when
 * the executable has one, calls it on the calling thread, inside the
 * export that failed, with one line of English text (printable ASCII,
 * never a secret): today the reason of a failed secure connection attempt,
 * as ClientState::connectFailure holds it.  The hook must return, must
 * not throw and must not call the library; the text is valid only during
 * the call.  A host without the hook is told nothing, and nothing else
 * changes.  tav is the one host that defines it.
 */
#ifndef TAV_PLATFORM_DIAGNOSTICS_H
#define TAV_PLATFORM_DIAGNOSTICS_H

extern "C" {
typedef void TavDiagnosticHook(const char *line);
}

namespace tav {

constexpr char kDiagnosticHookName[] = "tav_client_diagnostic";

}  // namespace tav

#endif  // TAV_PLATFORM_DIAGNOSTICS_H
