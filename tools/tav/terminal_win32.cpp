// terminal_win32.cpp - a secret from the console, echo off.
#include <windows.h>

#include <stdio.h>

#include "passwords.h"

namespace tavtool {

bool ReadSecretFromTerminal(const std::string &prompt, std::string *secret) {
    HANDLE in = CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                            OPEN_EXISTING, 0, nullptr);
    if (in == INVALID_HANDLE_VALUE) return false;
    fputs(prompt.c_str(), stderr);
    DWORD mode = 0;
    bool restore = GetConsoleMode(in, &mode) != 0;
    if (restore) SetConsoleMode(in, mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
    secret->clear();
    char c;
    DWORD got = 0;
    bool ok = false;
    while (ReadFile(in, &c, 1, &got, nullptr) && got == 1) {
        ok = true;
        if (c == '\n') break;
        secret->push_back(c);
    }
    if (restore) SetConsoleMode(in, mode);
    CloseHandle(in);
    fputs("\n", stderr);
    if (!secret->empty() && secret->back() == '\r') secret->pop_back();
    return ok;
}

}  // namespace tavtool
