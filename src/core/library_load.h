/*
 * library_load.h - what the library does when it is loaded.
 */
#ifndef TAV_LIBRARY_LOAD_H
#define TAV_LIBRARY_LOAD_H

namespace tav {

// Starts the platform's socket layer once for the library as a whole.  The
// load hooks (DllMain, the POSIX constructor) call it; a result of -1 fails
// the load.  Nothing else of the library's own runs at load.
int LibraryStartup();

}  // namespace tav

#endif  // TAV_LIBRARY_LOAD_H
