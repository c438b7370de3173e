// SPDX-License-Identifier: Apache-2.0
// encoding_posix.cpp - code page 949 conversions with the tree's converter
// (iconv), from and to the locale's character set (UTF-8 when the locale
// names none).
#include "codepage/converter.h"

#include "encoding.h"

namespace tavtool {

namespace {

std::string g_terminal = "UTF-8";

// Unconvertible input either fails (strict) or each byte of it is replaced
// by `replacement`.
bool Convert(const char *to, const char *from, const std::string &in, std::string *out, bool strict,
             const char *replacement) {
    codepage::Converter converter(to, from);
    if (!converter.ok()) return false;
    out->clear();
    if (strict) return converter.Convert(in, out);
    return converter.ConvertReplacing(in, out, replacement, codepage::Skip::kByte);
}

}  // namespace

void InitEncoding() { g_terminal = codepage::TerminalCharset(); }

bool ToCp949(const std::string &terminal, std::string *cp949) {
    return Convert("CP949", g_terminal.c_str(), terminal, cp949, true, "");
}

std::string FromCp949(const std::string &cp949) {
    std::string out;
    Convert(g_terminal.c_str(), "CP949", cp949, &out, false, "?");
    return out;
}

std::string Cp949ToUtf8(const std::string &cp949) {
    std::string out;
    Convert("UTF-8", "CP949", cp949, &out, false, "\xEF\xBF\xBD");
    return out;
}

}  // namespace tavtool
