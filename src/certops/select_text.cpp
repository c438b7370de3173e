// SPDX-License-Identifier: Apache-2.0
// select_text.cpp - copying and trimming the texts of the CertSelect.
#include "certops/select_text.h"

#include <string.h>

namespace tav {

// The length scan stops at room, so an unterminated text is not read beyond it; with room 8, seven
// characters fit and eight do not.
bool FitsField(const char *text, size_t room) {
    return text != nullptr && strnlen(text, room) < room;
}

void CopyIntoField(char *field, size_t room, const char *text) {
    if (field == text) return;
    // Needs room of at least 1, as room - 1 would wrap at 0; longer texts are cut.
    size_t n = strnlen(text, room - 1);
    // The text may overlap the field, which memcpy does not allow.
    memmove(field, text, n);
    field[n] = '\0';
}

bool IsAsciiWhiteSpace(char c) {
    // Unlike isspace, independent of the locale and defined for negative char values.
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string TrimWhiteSpace(const char *text) {
    const char *begin = HostText(text);
    const char *end = begin + strlen(begin);
    while (begin < end && IsAsciiWhiteSpace(*begin)) ++begin;
    while (end > begin && IsAsciiWhiteSpace(end[-1])) --end;
    // For an all-blank text begin has met end, giving an empty string.
    return std::string(begin, end);
}

}  // namespace tav
