/*
 * SPDX-License-Identifier: Apache-2.0
 *
 * select_text.h - texts going into the fields of the CertSelect.
 *
 * A text is copied byte for byte with its terminating zero and never past
 * its field.  A text that does not fit is refused, never cut: a cut
 * password would be checked as a different password.
 */
#ifndef TAV_SELECT_TEXT_H
#define TAV_SELECT_TEXT_H

#include <stddef.h>

#include <string>

namespace tav {

// The room of each text field: the text and its terminating zero must fit
// before the next field begins.
constexpr size_t kPasswordRoom = 33;
constexpr size_t kNewPasswordRoom = 1059;
constexpr size_t kFolderNameRoom = 2565;

// True when text and its terminating zero fit into room bytes.
bool FitsField(const char *text, size_t room);

// Copies text (which must fit) into the field.  Copying a field onto
// itself changes nothing.
void CopyIntoField(char *field, size_t room, const char *text);

// Blank, tab, line feed, vertical tab, form feed, carriage return: the
// white space of these texts, whatever the locale.
bool IsAsciiWhiteSpace(char c);

// Removes blank, tab, line feed, vertical tab, form feed and carriage
// return from both ends.  Only these six bytes: code page 949 lead bytes
// are never white space.
std::string TrimWhiteSpace(const char *text);

// A host's text: null counts as the empty text.
inline const char *HostText(const char *text) { return text ? text : ""; }

}  // namespace tav

#endif  // TAV_SELECT_TEXT_H
