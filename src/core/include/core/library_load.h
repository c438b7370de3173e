/*
 * SPDX-License-Identifier: Apache-2.0
 *
 * library_load.h - what the library does when it is loaded.
 */
#ifndef TAV_LIBRARY_LOAD_H
#define TAV_LIBRARY_LOAD_H

namespace tav {

// Starts the platform's socket layer once for the library as a whole.  The
// load hooks (DllMain, the POSIX constructor) call it; a result of -1 fails
// the load.  Nothing else of the library's own runs at load.
int LibraryStartup();

// Called by the Windows entry point when the library is detached.  When
// the process is ending, the connection's handle is dropped without a
// close (the system closes the process's sockets, and other libraries may
// already be gone); when the host unloads the library, nothing is done
// here and ClientState's end closes a connection left open.
void LibraryDetaching(bool processEnding);

}  // namespace tav

#endif  // TAV_LIBRARY_LOAD_H
