// SPDX-License-Identifier: Apache-2.0
// cp949.cpp - code page 949 to UTF-8 for the message tests: the tree's
// converter (codepage/) on POSIX, MultiByteToWideChar on Windows.
#include "expected_messages.h"

#if defined(_WIN32)
#include <windows.h>

namespace tavtest {
std::string Cp949ToUtf8(const std::string &cp949, bool *ok) {
    *ok = false;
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
#include "codepage/converter.h"

namespace tavtest {
std::string Cp949ToUtf8(const std::string &cp949, bool *ok) {
    std::string out;
    *ok = codepage::Cp949ToUtf8(cp949, &out);
    return out;
}
}  // namespace tavtest
#endif
