// SPDX-License-Identifier: Apache-2.0
// cp949.cpp - UTF-8 to code page 949 through the tree's converter, and
// field copies that keep code page 949 characters whole.
#include "cp949.h"

#include <cstring>

#include "codepage/converter.h"

namespace skc {

std::string Utf8ToCp949(const std::string &utf8) { return codepage::Utf8ToCp949Replacing(utf8); }

std::size_t CopyCp949Field(const std::string &text, char *field, std::size_t size) {
    if (size == 0) return 0;
    std::size_t used = 0;
    while (used < text.size()) {
        // Code page 949: a byte from 0x81 to 0xFE leads a two-byte character.
        unsigned char lead = static_cast<unsigned char>(text[used]);
        std::size_t width = (lead >= 0x81 && lead <= 0xFE) ? 2 : 1;
        if (used + width > text.size()) break;  // a lone lead byte at the end
        if (used + width > size - 1) break;
        used += width;
    }
    std::memcpy(field, text.data(), used);
    std::memset(field + used, 0, size - used);
    return used;
}

}  // namespace skc
