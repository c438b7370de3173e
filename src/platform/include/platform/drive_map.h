/*
 * SPDX-License-Identifier: Apache-2.0
 *
 * drive_map.h - where a library path lies in the file system.
 *
 * The library's paths are Windows texts.  On Windows they are the file
 * system's own; the POSIX stand-in keeps Windows drives under a directory:
 * "X:\a\b" names "$TAV_DRIVE_ROOT/x/a/b" (without TAV_DRIVE_ROOT,
 * "$HOME/.local/share/tav/drives/x/a/b").  The library's POSIX platform
 * table and the stand-in toolkit both map paths here, so the two see one
 * drive; each forms its own store paths on it.  The map depends on nothing
 * but the C library and settings.h.
 */
#ifndef TAV_DRIVE_MAP_H
#define TAV_DRIVE_MAP_H

#include <string>

namespace tav {

#if !defined(_WIN32)
// The POSIX path for a Windows path, or "" when the path has another shape
// (no drive, a separator other than '\\', an empty component) or a
// component that would climb out of the drive root ("." or "..").
std::string MapDrivePath(const char *windowsPath);
#endif

// The file system's form of a library path, as the platform table opens
// it: the drive map's on the POSIX stand-in, the path itself on Windows;
// "" when the path has none.
std::string HostPath(const std::string &path);

}  // namespace tav

#endif  // TAV_DRIVE_MAP_H
