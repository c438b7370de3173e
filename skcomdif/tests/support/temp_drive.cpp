// SPDX-License-Identifier: Apache-2.0
// temp_drive.cpp - the temporary workstation drive of temp_drive.h.
#include "temp_drive.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace skctest {

// Gives a test its own directory to act as a Windows drive for as long as the object lives. The
// constructor creates it and redirects TAV_DRIVE_ROOT; the destructor deletes it and puts the
// variable back. File operations translate their Windows paths through HostPath, while the folder
// helpers only build such paths as strings. The variable belongs to the whole process, so drives
// that overlap must be destroyed in reverse order of creation.
const char TempDrive::kSharedRoot[] = "C:\\Program Files\\NPKI\\SignKorea\\User";

TempDrive::TempDrive(const std::string &user) : user_(user) {
    std::string pattern = (fs::temp_directory_path() / "skc-drive-XXXXXX").string();
    // mkdtemp overwrites the X characters in place, so it needs a writable buffer; pattern then
    // holds the real directory name.
    if (mkdtemp(&pattern[0]) == nullptr)
        throw std::runtime_error("cannot create a temporary drive");
    root_ = pattern;
    // Copied before the setenv below replaces it; the flag tells a variable set to empty text from
    // one that was unset.
    if (const char *previous = getenv("TAV_DRIVE_ROOT")) {
        hadDriveRoot_ = true;
        previousDriveRoot_ = previous;
    }
    setenv("TAV_DRIVE_ROOT", root_.c_str(), 1);
    fs::create_directories(root_ + "/c/Program Files");
    fs::create_directories(root_ + "/c/Users/" + user + "/AppData/LocalLow/NPKI/SignKorea");
}

TempDrive::~TempDrive() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(root_, ec);
    if (hadDriveRoot_) {
        setenv("TAV_DRIVE_ROOT", previousDriveRoot_.c_str(), 1);
    } else {
        unsetenv("TAV_DRIVE_ROOT");
    }
}

std::string TempDrive::HostPath(const std::string &windowsPath) const {
    std::string::size_type colon = windowsPath.find(':');
    if (colon == std::string::npos) throw std::invalid_argument("not a drive path: " + windowsPath);
    std::string out = root_ + "/";
    // Only the drive part is lowercased and the rest keeps its case, so C:\WINDOWS becomes
    // c/WINDOWS under root_.
    for (char c : windowsPath.substr(0, colon)) {
        out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    for (char c : windowsPath.substr(colon + 1)) out += c == '\\' ? '/' : c;
    return out;
}

bool TempDrive::Exists(const std::string &windowsPath) const {
    std::error_code ec;
    return fs::exists(HostPath(windowsPath), ec);
}

std::string TempDrive::Read(const std::string &windowsPath) const {
    std::ifstream in(HostPath(windowsPath), std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + windowsPath);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

void TempDrive::Write(const std::string &windowsPath, const std::string &bytes) const {
    std::ofstream out(HostPath(windowsPath), std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + windowsPath);
    out << bytes;
}

void TempDrive::MakeDirectory(const std::string &windowsPath) const {
    std::error_code ec;
    // Creates one level only, so the parent must already exist; an existing directory is accepted.
    fs::create_directory(HostPath(windowsPath), ec);
}

std::string TempDrive::PerUserRoot() const {
    return "C:\\Users\\" + user_ + "\\AppData\\LocalLow\\NPKI\\SignKorea\\User";
}

std::string TempDrive::SharedFolder(const std::string &folder) const {
    return std::string(kSharedRoot) + "\\" + folder;
}

std::string TempDrive::PerUserFolder(const std::string &folder) const {
    return PerUserRoot() + "\\" + folder;
}

}  // namespace skctest
