/*
 * SPDX-License-Identifier: Apache-2.0
 *
 * local_files.h - the toolkit's file access on the workstation's drives.
 *
 * Paths are Windows texts, mapped onto the POSIX stand-in's drive root by
 * the drive map the library's stand-in uses too (platform/drive_map.h).
 */
#ifndef SKCOMDIF_LOCAL_FILES_H
#define SKCOMDIF_LOCAL_FILES_H

#include <string>
#include <vector>

namespace skc {

// Something (file or directory) exists at the path.
bool PathExists(const std::string &path);

// The whole file; false when it is missing, not a regular file, larger
// than kMaxFileSize, or cannot be read.
bool ReadLocalFile(const std::string &path, std::vector<unsigned char> *bytes);

// Replaces the file so that it holds either its old bytes or exactly the
// new ones: the bytes go to a fresh temporary file beside it (owner read
// and write only), reach the disk, and then take its place.  False, with
// the file as it was and no temporary file left, on any failure.
bool ReplaceLocalFile(const std::string &path, const std::vector<unsigned char> &bytes);

// No certificate or key file comes near this; anything larger is refused
// before it is read.
constexpr std::size_t kMaxFileSize = 1u << 20;

}  // namespace skc

#endif  // SKCOMDIF_LOCAL_FILES_H
