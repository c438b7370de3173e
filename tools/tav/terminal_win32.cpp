// SPDX-License-Identifier: Apache-2.0
// terminal_win32.cpp - a secret from the console, echo off.
//
// Ctrl-C, Ctrl-Break and closing the console run a handler on a thread of
// their own; it puts the console's mode back before the default handler
// ends the process.
#include <windows.h>

#include <stdio.h>

#include "passwords.h"

namespace tavtool {

namespace {

HANDLE gConsole = INVALID_HANDLE_VALUE;
DWORD gSavedMode = 0;

BOOL WINAPI RestoreEcho(DWORD) {
    if (gConsole != INVALID_HANDLE_VALUE) SetConsoleMode(gConsole, gSavedMode);
    return FALSE;  // the next handler, the system's, ends the process
}

}  // namespace

SecretRead ReadSecretFromTerminal(const std::string &prompt, std::string *secret) {
    HANDLE in = CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                            OPEN_EXISTING, 0, nullptr);
    if (in == INVALID_HANDLE_VALUE) return SecretRead::kNoTerminal;
    DWORD mode = 0;
    bool restore = GetConsoleMode(in, &mode) != 0;
    if (!restore) {
        CloseHandle(in);
        return SecretRead::kNoTerminal;
    }
    gSavedMode = mode;
    gConsole = in;
    SetConsoleCtrlHandler(RestoreEcho, TRUE);
    fputs(prompt.c_str(), stderr);
    SetConsoleMode(in, mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
    secret->clear();
    char c;
    DWORD got = 0;
    bool ok = false;
    while (ReadFile(in, &c, 1, &got, nullptr) && got == 1) {
        ok = true;
        if (c == '\n') break;
        secret->push_back(c);
    }
    SetConsoleMode(in, mode);
    SetConsoleCtrlHandler(RestoreEcho, FALSE);
    gConsole = INVALID_HANDLE_VALUE;
    CloseHandle(in);
    fputs("\n", stderr);
    if (!secret->empty() && secret->back() == '\r') secret->pop_back();
    return ok ? SecretRead::kRead : SecretRead::kEnded;
}

}  // namespace tavtool
