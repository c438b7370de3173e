/*
 * SPDX-License-Identifier: Apache-2.0
 *
 * shell.h - `tav shell`: many commands, one per line, on one connection and
 * one loaded library, so that a session keeps its state (`remove` without
 * a folder removes the last download).
 */
#ifndef TAV_TOOL_SHELL_H
#define TAV_TOOL_SHELL_H

#include "command_line.h"
#include "session.h"

namespace tavtool {

// Reads lines (prompting and editing on a terminal) until the input ends
// or `exit`; each goes through the command line's parser as if typed after
// `tav`.  A failing line is reported and the session goes on.  Returns
// kReportedFailure when any line failed, else kSuccess.
int RunShell(Session &session, const Options &options);

}  // namespace tavtool

#endif  // TAV_TOOL_SHELL_H
