/*
 * SPDX-License-Identifier: Apache-2.0
 *
 * converter.h - code page 949 to and from other character sets through
 * iconv, strictly or with replacements.
 */
#ifndef TAV_CODEPAGE_CONVERTER_H
#define TAV_CODEPAGE_CONVERTER_H

#include <cstddef>
#include <string>
#include <string_view>

namespace codepage {

// How far past a sequence that does not convert a replacing conversion
// goes on: one byte, or the whole UTF-8 sequence its first byte begins (a
// byte that begins none is skipped alone).
enum class Skip { kByte, kUtf8Sequence };

// One iconv descriptor, open for its lifetime.  Not safe to share between
// threads; a conversion starts from the initial shift state and ends in it.
class Converter {
  public:
    Converter(const char *to, const char *from);
    ~Converter();
    Converter(const Converter &) = delete;
    Converter &operator=(const Converter &) = delete;

    // False when iconv knows no such conversion; nothing converts then.
    bool ok() const;

    // All of in, appended to out; false at the first sequence that is not
    // valid in the source set, has no form in the target set or would only
    // convert approximately (out then holds what converted before it).
    bool Convert(std::string_view in, std::string *out);

    // All of in, appended to out, each sequence that does not convert
    // given as replacement; false only when the descriptor is not ok.
    bool ConvertReplacing(std::string_view in, std::string *out, std::string_view replacement,
                          Skip skip);

  private:
    void *cd_;
};

// The character set of the terminal: nl_langinfo(CODESET) once setlocale
// has read the environment, looked at the first time only.  The C
// locale's ASCII is taken as UTF-8: terminals that run in it are UTF-8 in
// practice, as the file system is.
std::string TerminalCharset();

// Code page 949 bytes as UTF-8; false, and utf8 untouched, when they are
// not valid code page 949.
bool Cp949ToUtf8(std::string_view cp949, std::string *utf8);

// UTF-8 as code page 949, each UTF-8 sequence that has no code page 949
// form (or is not UTF-8) as one '?'.  Empty when the system has no such
// conversion.
std::string Utf8ToCp949Replacing(std::string_view utf8);

}  // namespace codepage

#endif  // TAV_CODEPAGE_CONVERTER_H
