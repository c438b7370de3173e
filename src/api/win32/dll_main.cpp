// SPDX-License-Identifier: Apache-2.0
// dll_main.cpp - TAV_Client.dll's entry point: the load-time start-up,
// and at detach the word whether the process is ending.
//
// Hosts of this library have always relied on the socket layer being up
// as soon as the DLL is loaded, so WSAStartup runs here, under the loader
// lock.  Microsoft warns against calling into other DLLs from DllMain; the
// Winsock start-up is kept as the only such call, and a failure fails the
// load instead of leaving a library that cannot connect.
#include <windows.h>

#include "core/library_load.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_ATTACH) {
        // No thread notifications: the library keeps no per-thread state.
        DisableThreadLibraryCalls(instance);
        // Compatibility: Winsock starts under the loader lock; hosts use sockets as soon as the DLL loads.
        return tav::LibraryStartup() == 0 ? TRUE : FALSE;
    }
    // A non-null reserved pointer: the process is ending, not the host
    // unloading the library.
    if (reason == DLL_PROCESS_DETACH) tav::LibraryDetaching(reserved != nullptr);
    return TRUE;
}
