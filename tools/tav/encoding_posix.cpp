// encoding_posix.cpp - code page 949 conversions with iconv, from and to
// the locale's character set (UTF-8 when the locale names none).
#include <errno.h>
#include <iconv.h>
#include <langinfo.h>
#include <locale.h>
#include <string.h>

#include "encoding.h"

namespace tavtool {

namespace {

std::string g_terminal = "UTF-8";

// Converts with iconv; unconvertible input either fails (strict) or is
// replaced by `replacement`.
bool Convert(const char *to, const char *from, const std::string &in, std::string *out, bool strict,
             const char *replacement) {
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    out->clear();
    char *src = const_cast<char *>(in.data());
    size_t srcLeft = in.size();
    char buffer[1024];
    bool ok = true;
    while (srcLeft > 0) {
        char *dst = buffer;
        size_t dstLeft = sizeof buffer;
        size_t r = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
        out->append(buffer, sizeof buffer - dstLeft);
        if (r == static_cast<size_t>(-1) && errno != E2BIG) {
            if (strict) {
                ok = false;
                break;
            }
            out->append(replacement);
            ++src;
            --srcLeft;
        }
    }
    iconv_close(cd);
    return ok;
}

}  // namespace

void InitEncoding() {
    setlocale(LC_CTYPE, "");
    const char *codeset = nl_langinfo(CODESET);
    // The C locale's ASCII would refuse every Korean text; terminals that
    // run in it are UTF-8 in practice.
    if (codeset && *codeset && strcmp(codeset, "ANSI_X3.4-1968") != 0) g_terminal = codeset;
}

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
