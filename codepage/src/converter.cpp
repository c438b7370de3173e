// SPDX-License-Identifier: Apache-2.0
// converter.cpp - the conversions over iconv.
#include "codepage/converter.h"

#include <errno.h>
#include <iconv.h>
#include <langinfo.h>
#include <locale.h>

#include <cstring>
#include <utility>

namespace codepage {

namespace {

const iconv_t kClosed = reinterpret_cast<iconv_t>(-1);
const std::size_t kFailed = static_cast<std::size_t>(-1);

iconv_t Descriptor(void *cd) { return static_cast<iconv_t>(cd); }

// Length of the UTF-8 sequence that starts with this byte; 1 for a byte
// that cannot start one.
std::size_t Utf8SequenceLength(unsigned char lead) {
    if (lead < 0xC2) return 1;
    if (lead < 0xE0) return 2;
    if (lead < 0xF0) return 3;
    if (lead < 0xF5) return 4;
    return 1;
}

// Writes the shift back to the initial state, if the target set has one.
bool Finish(iconv_t cd, std::string *out) {
    char buffer[64];
    char *dst = buffer;
    std::size_t room = sizeof buffer;
    if (iconv(cd, nullptr, nullptr, &dst, &room) == kFailed) return false;
    out->append(buffer, sizeof buffer - room);
    return true;
}

}  // namespace

Converter::Converter(const char *to, const char *from) : cd_(iconv_open(to, from)) {}

Converter::~Converter() {
    if (ok()) iconv_close(Descriptor(cd_));
}

bool Converter::ok() const { return Descriptor(cd_) != kClosed; }

bool Converter::Convert(std::string_view in, std::string *out) {
    if (!ok()) return false;
    iconv_t cd = Descriptor(cd_);
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char *src = const_cast<char *>(in.data());
    std::size_t left = in.size();
    char buffer[512];
    while (left > 0) {
        char *dst = buffer;
        std::size_t room = sizeof buffer;
        const std::size_t r = iconv(cd, &src, &left, &dst, &room);
        out->append(buffer, sizeof buffer - room);
        if (r == kFailed && errno != E2BIG) return false;
        // glibc counts the characters it replaced by itself; none may be.
        if (r != kFailed && r > 0) return false;
    }
    return Finish(cd, out);
}

bool Converter::ConvertReplacing(std::string_view in, std::string *out,
                                 std::string_view replacement, Skip skip) {
    if (!ok()) return false;
    iconv_t cd = Descriptor(cd_);
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char *src = const_cast<char *>(in.data());
    std::size_t left = in.size();
    char buffer[512];
    while (left > 0) {
        char *dst = buffer;
        std::size_t room = sizeof buffer;
        const std::size_t r = iconv(cd, &src, &left, &dst, &room);
        out->append(buffer, sizeof buffer - room);
        if (r != kFailed || errno == E2BIG) continue;
        // EILSEQ (no such character, or not valid in the source set) or
        // EINVAL (cut off at the end): one replacement, then go on.
        std::size_t n = 1;
        if (skip == Skip::kUtf8Sequence) n = Utf8SequenceLength(static_cast<unsigned char>(*src));
        if (n > left) n = left;
        src += n;
        left -= n;
        out->append(replacement);
    }
    Finish(cd, out);
    return true;
}

std::string TerminalCharset() {
    // Read once: the environment does not change under a running program.
    static const std::string charset = [] {
        setlocale(LC_CTYPE, "");
        const char *codeset = nl_langinfo(CODESET);
        if (!codeset || !*codeset || std::strcmp(codeset, "ANSI_X3.4-1968") == 0)
            return std::string("UTF-8");
        return std::string(codeset);
    }();
    return charset;
}

bool Cp949ToUtf8(std::string_view cp949, std::string *utf8) {
    Converter converter("UTF-8", "CP949");
    std::string out;
    if (!converter.Convert(cp949, &out)) return false;
    *utf8 = std::move(out);
    return true;
}

std::string Utf8ToCp949Replacing(std::string_view utf8) {
    Converter converter("CP949", "UTF-8");
    std::string out;
    if (!converter.ConvertReplacing(utf8, &out, "?", Skip::kUtf8Sequence)) return std::string();
    return out;
}

}  // namespace codepage
