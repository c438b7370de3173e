// SPDX-License-Identifier: Apache-2.0
// xp_compat.cpp - keeps TAV_Client.dll loadable on Windows XP.
//
// The static winpthread library that libstdc++ needs imports
// GetTickCount64, which kernel32 has only since Vista; an import Windows
// cannot resolve fails the whole DLL load.  This module supplies the
// import slot itself, so the linker takes no GetTickCount64 from kernel32:
// the slot calls the real function where the system has one, else falls
// back to GetTickCount (winpthread uses it only to time waits).
#include <windows.h>

namespace {

ULONGLONG WINAPI TickCount64() {
    using TickCount64Function = ULONGLONG(WINAPI *)();
    HMODULE kernel = GetModuleHandleA("kernel32.dll");
    FARPROC real = kernel ? GetProcAddress(kernel, "GetTickCount64") : nullptr;
    if (real) return reinterpret_cast<TickCount64Function>(reinterpret_cast<void *>(real))();
    return GetTickCount();
}

}  // namespace

// The import slot's own (decorated, stdcall) name.
extern "C" {
ULONGLONG(WINAPI *tav_GetTickCount64Slot)() __asm__("__imp__GetTickCount64@0") = TickCount64;
}
