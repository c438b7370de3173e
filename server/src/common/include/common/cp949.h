// SPDX-License-Identifier: Apache-2.0
// User IDs and folder names are code page 949 bytes on the wire and in the
// store; people read and type them in their terminal's encoding, and the
// file system names folders in UTF-8. These conversions sit between the two
// without ever losing a byte: whatever has no form on one side is written
// as \xNN escapes, and such escapes are read back as exactly those bytes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tav::common {

// The character set of the terminal (nl_langinfo(CODESET) once setlocale
// has read the environment). The C locale says ASCII, but a terminal that
// runs in it is UTF-8 in practice, as the file system is.
std::string terminal_charset();

// Text in charset to code page 949. Each \xNN (two hex digits) is taken as
// that byte; the text between escapes is converted. Nothing when some of it
// is not valid text in charset or has no code page 949 form.
std::optional<std::string> cp949_from_text(std::string_view text, const std::string& charset);

// Code page 949 bytes as text in charset: every character that converts is
// itself, and every byte that does not (an invalid sequence, a character
// charset lacks, a control character, '\' and '"') is \xNN, so the output is
// one line that cp949_from_text turns back into the same bytes. More than
// max_bytes input bytes are cut and marked with "...".
std::string cp949_to_text(std::string_view bytes, const std::string& charset,
                          std::size_t max_bytes = std::string_view::npos);

// How many characters code page 949 bytes hold (an ASCII byte is one, a
// lead byte with its second byte another), which is also how many UTF-16
// units Windows makes of them; nothing when they are not valid code page
// 949: a byte that begins no character (0x80, 0xFF), a lead byte without a
// second byte that may follow it, or a code in the user-defined areas.
std::optional<std::size_t> cp949_characters(std::string_view bytes);

}  // namespace tav::common
