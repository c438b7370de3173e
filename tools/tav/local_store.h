/*
 * SPDX-License-Identifier: Apache-2.0
 *
 * local_store.h - what tav sees of the local certificate store.
 *
 * The public header tells a host a folder's name, never where it is; tav
 * looks through the library's own store layer, so its roots, paths and
 * rules are the ones the library uses.  Paths are Windows texts in code
 * page 949; HostPath gives the file system's own form.
 */
#ifndef TAV_TOOL_LOCAL_STORE_H
#define TAV_TOOL_LOCAL_STORE_H

#include <string>
#include <utility>
#include <vector>

#include "platform/drive_map.h"
#include "platform/settings.h"

namespace tavtool {

// The file system's form of a store path (the drive map's on Linux, the
// path itself on Windows), "" when it has none; where the platform reads
// the access code from; the settings through which it finds the store.
using tav::AccessCodeSources;
using tav::HostPath;
using tav::StoreSettingsInForce;

// The drive, the user and the roots this machine would use.
struct StoreLayout {
    std::string drive;        // "C", or "" without a Windows directory
    std::string user;         // "" when the system gave none
    bool userUsable = false;  // the user name can stand in a path
    bool perUserOs = false;   // Windows 6 or later: the per-user root is in use
    std::string perUserRoot;  // "" without a usable user name
    std::string sharedRoot;
};
StoreLayout LookAtStore();

// A certificate folder's candidate paths, in the order the library reads
// them: the per-user root first where it is in use, then the shared root.
std::vector<std::string> CandidateFolders(const std::string &folder);

// The path of the folder a download of this name wrote: of the candidate
// folders holding a key, those whose key size fits the library's rule for
// their root, and of two such the one whose key was written last.  "" when
// no candidate holds a key.
std::string LocateDownload(const std::string &folder);

// Whether something exists at a store path.
bool StorePathExists(const std::string &path);
// Why a path does not exist: the nearest of its parents that is missing
// ("" when the path exists or its parent does).
std::string FirstMissingParent(const std::string &path);

// What is in a candidate folder that still exists after a removal, by
// kind: the certificate's own files (the ones a removal deletes), the
// key-management pair (which a removal keeps, as the server does not hold
// it) and any other file.  Names in code page 949.
struct FolderRemains {
    std::string path;
    std::vector<std::string> certificateFiles;
    std::vector<std::string> keyManagementFiles;
    std::vector<std::string> otherFiles;
};
// For each candidate folder of the name that exists, what is in it.
std::vector<FolderRemains> RemainsOf(const std::string &folder);

// The names of the entries of a store directory, sorted; empty when it
// cannot be read.
std::vector<std::string> StoreDirectoryEntries(const std::string &path);

// A whole file of the store; false when it cannot be read.
bool ReadStoreFile(const std::string &path, std::string *bytes);

// When a store file was last written, in seconds of the platform's own
// clock; -1 when it cannot be told.
double StoreFileWritten(const std::string &storePath);

}  // namespace tavtool

#endif  // TAV_TOOL_LOCAL_STORE_H
