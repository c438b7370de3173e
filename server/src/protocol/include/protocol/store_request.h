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
  BadFolder,        // not a name the client can use for a folder (folder_name_problem)
  NotEncryptedKey,  // the key is not PEM around a PKCS#8 EncryptedPrivateKeyInfo
  BadCertPem,
  NotX509,  // the certificate PEM decodes, but not to an X.509 certificate
};

// User IDs longer than kMaxUserIdBytes (protocol/frame.h) are refused alike
// on every engine (PostgreSQL's index could not hold much more, and no NPKI
// user ID comes near it); a fetch frame is bounded by the same limit.

// The client keeps a folder name in a field of 2,565 bytes with its
// terminating zero.
constexpr std::size_t kMaxFolderBytes = 2564;

// A short reason without any of the payload in it, for the log's result
// word (refused:REASON) and the rule verify names.
const char* describe(StoreRefusal refusal);

// The text after "ERR " in the reply: describe(), except where a sentence
// tells the client's user more.
const char* reply_reason(StoreRefusal refusal);

// Why folder can not be the name of a certificate folder on a client, or
// null when it can. The name is code page 949 bytes: every byte 0x80-0xFF is
// text, even where a second byte falls in the ASCII range, so only the
// ASCII bytes that never occur inside a double-byte character are judged:
// one plain path component (no '\', '/', ':'; not ".", "..", empty or only
// dots and blanks), no control bytes, none of the names Windows reserves for
// devices (CON, PRN, AUX, NUL, COM1-COM9, LPT1-LPT9, with any extension),
// and short enough for the client's field.
const char* folder_name_problem(std::string_view folder);
bool is_plain_folder_name(std::string_view folder);

struct ParsedStore {
  StoreRefusal refusal = StoreRefusal::None;
  storage::CertificateRecord record;  // meaningful when refusal is None
};

ParsedStore parse_store_payload(std::string_view payload);

// The checks of parse_store_payload on a record that is already split, for
// records that come from disk rather than from the wire.
StoreRefusal check_record(const storage::CertificateRecord& record);

}  // namespace tav::protocol
