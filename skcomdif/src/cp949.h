/*
 * SPDX-License-Identifier: Apache-2.0
 *
 * cp949.h - the text conversion the toolkit needs for what a host shows:
 * UTF-8 (what OpenSSL prints names in) to code page 949, and copying a
 * code page 949 text into a fixed field without splitting a character.
 */
#ifndef SKCOMDIF_CP949_H
#define SKCOMDIF_CP949_H

#include <cstddef>
#include <string>

namespace skc {

// Characters that code page 949 does not have become '?'; so do bytes that
// are not UTF-8.  Empty on a conversion failure of the system itself.
std::string Utf8ToCp949(const std::string &utf8);

// Copies text into field (size bytes, zero-terminated), cut before the
// first character that would not fit whole.  Returns the bytes copied.
std::size_t CopyCp949Field(const std::string &text, char *field, std::size_t size);

}  // namespace skc

#endif  // SKCOMDIF_CP949_H
