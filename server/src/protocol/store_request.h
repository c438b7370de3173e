// The payload of REQ_STORE: USERID$FOLDER$KEYPEM$CERTPEM, and the rules a
// record must pass before anything reaches the store.
#pragma once

#include <string_view>

#include "storage/record.h"

namespace tav::protocol {

enum class StoreRefusal {
  None,
  FieldCount,    // "$" is the only separator and nothing is escaped: not four fields
  EmptyUser,
  BadFolder,     // not one plain path component
  BadKeyPem,
  BadCertPem,
  NotX509,       // the certificate PEM decodes, but not to an X.509 certificate
};

// A short reason without any of the payload in it, for the reply and the log.
const char* describe(StoreRefusal refusal);

// One plain path component: non-empty, none of '\', '/', ':', not "." or "..".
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
