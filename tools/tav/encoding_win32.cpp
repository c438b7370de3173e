// SPDX-License-Identifier: Apache-2.0
// encoding_win32.cpp - code page 949 conversions with the Windows code page
// functions; the terminal is the console's code page.
#include <windows.h>

#include "encoding.h"

namespace tavtool {

namespace {

// ToCp949 reads typed text in this code page. CP_ACP stays in force until InitEncoding runs, and
// after it when there is no console.
UINT g_terminal = CP_ACP;

// Calls MultiByteToWideChar twice: the first call measures, the second fills a string of that
// size.
std::wstring Widen(UINT codePage, const std::string &in, DWORD flags, bool *ok) {
    *ok = true;
    // The Windows call fails on a length of zero, so empty text is answered here as a success.
    if (in.empty()) return std::wstring();
    int n = MultiByteToWideChar(codePage, flags, in.data(), static_cast<int>(in.size()), nullptr,
                                0);
    if (n <= 0) {
        *ok = false;
        return std::wstring();
    }
    std::wstring w(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(codePage, flags, in.data(), static_cast<int>(in.size()), w.data(), n);
    return w;
}

std::string Narrow(UINT codePage, const std::wstring &in, bool strict, bool *ok) {
    *ok = true;
    if (in.empty()) return std::string();
    BOOL lossy = FALSE;
    // Windows rejects a used-default-character pointer for CP_UTF8, so loss is asked about only
    // for other code pages.
    bool canReport = codePage != CP_UTF8;
    int n = WideCharToMultiByte(codePage, 0, in.data(), static_cast<int>(in.size()), nullptr, 0,
                                nullptr, canReport ? &lossy : nullptr);
    if (n <= 0 || (strict && lossy)) {
        *ok = false;
        return std::string();
    }
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(codePage, 0, in.data(), static_cast<int>(in.size()), out.data(), n, nullptr,
                        nullptr);
    return out;
}

}  // namespace

void InitEncoding() {
    // GetConsoleCP gives 0 when the process has no console.
    UINT cp = GetConsoleCP();
    g_terminal = cp ? cp : CP_ACP;
}

bool ToCp949(const std::string &terminal, std::string *cp949) {
    bool ok;
    // With this flag malformed bytes fail here instead of turning into replacement characters that
    // Narrow would then convert.
    std::wstring w = Widen(g_terminal, terminal, MB_ERR_INVALID_CHARS, &ok);
    if (!ok) return false;
    *cp949 = Narrow(949, w, true, &ok);
    return ok;
}

std::string FromCp949(const std::string &cp949) {
    bool ok;
    std::wstring w = Widen(949, cp949, 0, &ok);
    // A console's output code page can differ from its input one, so g_terminal is not used here.
    UINT out = GetConsoleOutputCP();
    return Narrow(out ? out : CP_ACP, w, false, &ok);
}

std::string Cp949ToUtf8(const std::string &cp949) {
    bool ok;
    std::wstring w = Widen(949, cp949, 0, &ok);
    return Narrow(CP_UTF8, w, false, &ok);
}

}  // namespace tavtool
