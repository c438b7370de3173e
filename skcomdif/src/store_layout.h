/*
 * SPDX-License-Identifier: Apache-2.0
 *
 * store_layout.h - where the toolkit looks for certificate folders, and the
 * machine answers the paths are formed from.
 *
 * The toolkit forms its store paths itself, as the authority's toolkit does
 * on a workstation, and never borrows the library's: a layout mistake in
 * either then shows up when the two meet.  Paths are Windows texts; the
 * machine's answers (the Windows directory, the user name, the version)
 * come from the same environment settings as the library's POSIX stand-in:
 * TAV_WINDOWS_DIR, TAV_USER_NAME, TAV_OS_MAJOR.
 */
#ifndef SKCOMDIF_STORE_LAYOUT_H
#define SKCOMDIF_STORE_LAYOUT_H

#include <string>

namespace skc {

// --- The layout ------------------------------------------------------------

// "<drive>:\Program Files\NPKI\SignKorea\User"
std::string SharedRoot(const std::string &drive);
// "<drive>:\Users\<user>\AppData\LocalLow\NPKI\SignKorea\User"
std::string PerUserRoot(const std::string &drive, const std::string &user);
// The root followed by "\<folder>".
std::string FolderIn(const std::string &root, const std::string &folder);
// The folder path followed by "\signCert.der" or "\signPri.key".
std::string SignCertPath(const std::string &folderPath);
std::string SignKeyPath(const std::string &folderPath);

// One plain path component: not empty, none of '\\', '/', ':', and not
// made only of dots and blanks, which Windows resolves to a directory
// above the folder.
bool IsPlainComponent(const std::string &name);

// --- The machine -------------------------------------------------------------

// The drive of the Windows directory without its colon ("C").
std::string WindowsDrive();
// The user the toolkit runs as; "" when none can be told.
std::string UserName();
// True when the version reported is 6 or later (the per-user store
// exists); false also when the version cannot be read.
bool HasPerUserStore();

}  // namespace skc

#endif  // SKCOMDIF_STORE_LAYOUT_H
