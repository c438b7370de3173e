// cp949.cpp - UTF-8 to code page 949 through iconv, and field copies that
// keep code page 949 characters whole.
#include "cp949.h"

#include <errno.h>
#include <iconv.h>

#include <cstring>
#include <vector>

namespace skc {

namespace {

// Length of the UTF-8 sequence that starts with this byte; 1 for a byte
// that cannot start one, so that a bad byte is skipped alone.
std::size_t Utf8SequenceLength(unsigned char lead) {
    if (lead < 0xC2) return 1;
    if (lead < 0xE0) return 2;
    if (lead < 0xF0) return 3;
    if (lead < 0xF5) return 4;
    return 1;
}

struct IconvHandle {
    iconv_t cd;
    IconvHandle() : cd(iconv_open("CP949", "UTF-8")) {}
    ~IconvHandle() {
        if (cd != reinterpret_cast<iconv_t>(-1)) iconv_close(cd);
    }
    bool ok() const { return cd != reinterpret_cast<iconv_t>(-1); }
};

}  // namespace

std::string Utf8ToCp949(const std::string &utf8) {
    IconvHandle conv;
    if (!conv.ok()) return std::string();
    std::string out;
    std::vector<char> input(utf8.begin(), utf8.end());
    char *in = input.data();
    size_t inLeft = input.size();
    char buffer[256];
    while (inLeft > 0) {
        char *outPtr = buffer;
        size_t outLeft = sizeof buffer;
        size_t rc = iconv(conv.cd, &in, &inLeft, &outPtr, &outLeft);
        out.append(buffer, sizeof buffer - outLeft);
        if (rc != static_cast<size_t>(-1)) break;
        if (errno == E2BIG) continue;
        // EILSEQ (no such character, or not UTF-8) or EINVAL (cut off):
        // one replacement for the whole sequence, then go on.
        size_t skip = Utf8SequenceLength(static_cast<unsigned char>(*in));
        if (skip > inLeft) skip = inLeft;
        in += skip;
        inLeft -= skip;
        out.push_back('?');
        iconv(conv.cd, nullptr, nullptr, nullptr, nullptr);
    }
    return out;
}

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
