// SPDX-License-Identifier: Apache-2.0
// load_hook.cpp - the POSIX library's load-time start-up.  The POSIX socket
// layer needs no start, so this cannot fail; it runs the same start-up as
// the Windows entry point so that both builds take the same path.
#include "core/library_load.h"

namespace {
__attribute__((constructor)) void TavLibraryLoaded() { tav::LibraryStartup(); }
}  // namespace
