/*
 * drive_map.h - where the POSIX stand-in keeps Windows drives.
 *
 * A Windows path "X:\a\b" names "$TAV_DRIVE_ROOT/x/a/b" (without
 * TAV_DRIVE_ROOT, "$HOME/.local/share/tav/drives/x/a/b").  The library's
 * POSIX platform table and the stand-in toolkit both map paths here, so
 * the two see one drive; each forms its own store paths on it.  This piece
 * depends on nothing but the C library.
 */
#ifndef TAV_DRIVE_MAP_H
#define TAV_DRIVE_MAP_H

#include <string>

namespace tav {

// The POSIX path for a Windows path, or "" when the path has another shape
// (no drive, a separator other than '\\', an empty component) or a
// component that would climb out of the drive root ("." or "..").
std::string MapDrivePath(const char *windowsPath);

}  // namespace tav

#endif  // TAV_DRIVE_MAP_H
