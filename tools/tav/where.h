/*
 * SPDX-License-Identifier: Apache-2.0
 *
 * where.h - `tav where`: what the library would use on this machine.
 */
#ifndef TAV_TOOL_WHERE_H
#define TAV_TOOL_WHERE_H

namespace tavtool {

// Prints the drive, the user, each store root (existing or not, and what
// a download would do there) and the settings in force; plain or as one
// JSON object.  Returns the exit status (0).
int Where(bool json);

}  // namespace tavtool

#endif  // TAV_TOOL_WHERE_H
