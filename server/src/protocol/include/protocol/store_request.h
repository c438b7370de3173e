// SPDX-License-Identifier: Apache-2.0
// The payload of REQ_STORE: USERID$FOLDER$KEYPEM$CERTPEM, and the rules a
// record must pass before anything reaches the store.
#pragma once

#include <cstddef>
#include <string_view>

#include "protocol/frame.h"
#include "storage/record.h"

namespace tav::protocol {

enum class StoreRefusal {
  None,
  FieldCount,  // "$" is the only separator and nothing is escaped: not four fields
  EmptyUser,
  UserTooLong,      // longer than kMaxUserIdBytes
  BadUser,          // not a user ID a client can send (user_id_problem)
  BadFolder,        // not a name the client can use for a folder (folder_name_problem)
  NotEncryptedKey,  // the key is not toolkit PEM around a PKCS#8 EncryptedPrivateKeyInfo
  BadCertPem,
  NotX509,  // the certificate PEM decodes, but not to an X.509 certificate
};

// User IDs longer than kMaxUserIdBytes (protocol/frame.h) are refused alike
// on every engine (PostgreSQL's index could not hold much more, and no NPKI
// user ID comes near it); a fetch frame is bounded by the same limit.

// The client keeps a folder name in a field of 2,565 bytes with its
// terminating zero.
constexpr std::size_t kMaxFolderBytes = 2564;

// The deepest path a client forms from a folder name is a file in the
// per-user store:
//   C:\Users\USER\AppData\LocalLow\NPKI\SignKorea\User\FOLDER\signCert.der
// Windows' ANSI file functions take at most MAX_PATH (260) characters with
// the terminating zero, and a Windows user name has at most 20 characters,
// so a folder name may have 259 - 67 - 13 = 179 characters (each ASCII byte
// one, each double-byte character one). The folder's own path (246) is then
// within the 248 characters CreateDirectory allows, and the name well
// within the 255 Windows allows in one name.
constexpr std::size_t kWindowsMaxPath = 260;
constexpr std::size_t kLongestWindowsUserName = 20;
constexpr std::string_view kDeepestRootBeforeUser = "C:\\Users\\";
constexpr std::string_view kDeepestRootAfterUser = "\\AppData\\LocalLow\\NPKI\\SignKorea\\User\\";
constexpr std::string_view kLongestFileSuffix = "\\signCert.der";
constexpr std::size_t kMaxFolderCharacters = kWindowsMaxPath - 1 - kDeepestRootBeforeUser.size() -
                                             kLongestWindowsUserName - kDeepestRootAfterUser.size() -
                                             kLongestFileSuffix.size();
static_assert(kMaxFolderCharacters == 179);

// A short reason without any of the payload in it, for the log's result
// word (refused:REASON) and the rule verify names.
const char* describe(StoreRefusal refusal);

// The text after "ERR " in the reply: describe(), except where a sentence
// tells the client's user more.
const char* reply_reason(StoreRefusal refusal);

// Why folder can not be the name of a certificate folder on a client, or
// null when it can. The name is code page 949 bytes and must be valid code
// page 949 (common::cp949_characters); the ASCII bytes judged below never
// occur inside a double-byte character, whose second byte, when it is
// ASCII, is a letter. It must be one plain path component (no '\', '/',
// ':'; not ".", "..", empty or only dots and blanks) that Windows can
// create as it is: no control bytes, none of < > " | ? *, no dot or blank
// at its end (Windows drops them, and the files would land in another
// folder), none of the names Windows reserves for devices (CON, PRN, AUX,
// NUL, COM1-COM9, LPT1-LPT9, with any extension), at most
// kMaxFolderCharacters characters, and short enough for the client's field.
const char* folder_name_problem(std::string_view folder);
bool is_plain_folder_name(std::string_view folder);

// The part of folder_name_problem that makes a name safe as one component
// of a local path (not empty, no separator or control byte, not only dots
// and blanks), for names that are read from the store rather than judged
// for it: a record from before the other rules is still exported.
const char* folder_component_problem(std::string_view folder);

// Why user_id can not be one a client sends, or null when it can: valid
// code page 949, without a NUL byte (the client sends a zero-terminated
// text) or a line feed. Emptiness and length are StoreRefusal's own.
const char* user_id_problem(std::string_view user_id);

struct ParsedStore {
  StoreRefusal refusal = StoreRefusal::None;
  storage::CertificateRecord record;  // meaningful when refusal is None
};

ParsedStore parse_store_payload(std::string_view payload);

// The checks of parse_store_payload on a record that is already split, for
// records that come from disk rather than from the wire.
StoreRefusal check_record(const storage::CertificateRecord& record);

}  // namespace tav::protocol
