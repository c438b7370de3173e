/*
 * SPDX-License-Identifier: Apache-2.0
 *
 * encoding.h - texts between the terminal's encoding and code page 949,
 * the library's.
 */
#ifndef TAV_TOOL_ENCODING_H
#define TAV_TOOL_ENCODING_H

#include <string>

namespace tavtool {

// Prepares the conversions (the terminal's locale).
void InitEncoding();
// A text typed in the terminal to code page 949; false when it has no
// code page 949 form.
bool ToCp949(const std::string &terminal, std::string *cp949);
// A code page 949 text to the terminal's encoding; bytes without a form
// there come out as '?'.
std::string FromCp949(const std::string &cp949);
// A code page 949 text to UTF-8 (for JSON); invalid bytes as U+FFFD.
std::string Cp949ToUtf8(const std::string &cp949);

}  // namespace tavtool

#endif  // TAV_TOOL_ENCODING_H
