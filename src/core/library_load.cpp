// SPDX-License-Identifier: Apache-2.0
// library_load.cpp - the start-up made when the library is loaded.
//
// The socket layer started here stays up until the process ends, so that
// the socket closed by TAV_Disconnect (after its WSACleanup, which undoes
// only the start-up of the last TAV_Connect) is still closed for real.
#include "core/library_load.h"

#include "core/client_state.h"
#include "platform/platform.h"

namespace tav {

// Compatibility: the start made at load is never undone, so TAV_Disconnect's close still takes effect.
int LibraryStartup() { return Platform().socketStartup() == 0 ? 0 : -1; }

void LibraryDetaching(bool processEnding) {
    if (processEnding) State().serverSocket = 0;
}

}  // namespace tav
