// cp949.cpp - code page 949 to UTF-8 for the message tests: iconv on POSIX,
// MultiByteToWideChar on Windows.
#include "expected_messages.h"

#if defined(_WIN32)
#include <windows.h>

namespace tavtest {
// Converts code page 949 text to UTF-8 with the converter of the platform it is built on: by way
// of UTF-16 on Windows, in one iconv call elsewhere. Both versions set ok to false first and to
// true only once the whole input is converted.
std::string Cp949ToUtf8(const std::string &cp949, bool *ok) {
    *ok = false;
    // MultiByteToWideChar fails on a length of 0, but empty input is valid, so it is answered
    // here.
    if (cp949.empty()) {
        *ok = true;
        return std::string();
    }
    int wide = MultiByteToWideChar(949, MB_ERR_INVALID_CHARS, cp949.data(),
                                   static_cast<int>(cp949.size()), nullptr, 0);
    if (wide <= 0) return std::string();
    std::wstring w(static_cast<size_t>(wide), L'\0');
    MultiByteToWideChar(949, MB_ERR_INVALID_CHARS, cp949.data(), static_cast<int>(cp949.size()),
                        w.data(), wide);
    int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), wide, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), wide, out.data(), n, nullptr, nullptr);
    *ok = true;
    return out;
}
}  // namespace tavtest

#else
#include <iconv.h>

namespace tavtest {
std::string Cp949ToUtf8(const std::string &cp949, bool *ok) {
    *ok = false;
    iconv_t cd = iconv_open("UTF-8", "CP949");
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::string();
    // Ample room: a two-byte Hangul character gets 12 bytes, uses 3, and the resize below cuts the
    // other 9.
    std::string out(cp949.size() * 4 + 4, '\0');
    char *in = const_cast<char *>(cp949.data());
    size_t inLeft = cp949.size();
    char *o = out.data();
    size_t outLeft = out.size();
    size_t r = iconv(cd, &in, &inLeft, &o, &outLeft);
    iconv_close(cd);
    if (r == static_cast<size_t>(-1) || inLeft != 0) return std::string();
    out.resize(out.size() - outLeft);
    *ok = true;
    return out;
}
}  // namespace tavtest
#endif
