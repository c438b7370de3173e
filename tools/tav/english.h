/*
 * SPDX-License-Identifier: Apache-2.0
 *
 * english.h - the library's outcomes in English, shown beside its own
 * code page 949 messages.
 */
#ifndef TAV_TOOL_ENGLISH_H
#define TAV_TOOL_ENGLISH_H

namespace tavtool {

// The English text for one of the library's outcome codes; null for a
// code that is not the library's own (a toolkit's code, for one).
const char *EnglishMessage(int code);

}  // namespace tavtool

#endif  // TAV_TOOL_ENGLISH_H
