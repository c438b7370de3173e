// Splitting and checking REQ_STORE payloads.
#include "protocol/store_request.h"

#include <vector>

#include "protocol/certificate.h"
#include "protocol/pem.h"

namespace tav::protocol {

const char* describe(StoreRefusal refusal) {
  switch (refusal) {
    case StoreRefusal::None: return "ok";
    case StoreRefusal::FieldCount: return "not-four-fields";
    case StoreRefusal::EmptyUser: return "empty-user-id";
    case StoreRefusal::BadFolder: return "bad-folder-name";
    case StoreRefusal::BadKeyPem: return "bad-key-pem";
    case StoreRefusal::BadCertPem: return "bad-certificate-pem";
    case StoreRefusal::NotX509: return "certificate-not-x509";
  }
  return "refused";
}

bool is_plain_folder_name(std::string_view folder) {
  if (folder.empty() || folder == "." || folder == "..") return false;
  return folder.find_first_of("\\/:") == std::string_view::npos;
}

StoreRefusal check_record(const storage::CertificateRecord& r) {
  if (r.user_id.empty()) return StoreRefusal::EmptyUser;
  if (!is_plain_folder_name(r.folder)) return StoreRefusal::BadFolder;
  if (!parse_pem(r.key_pem)) return StoreRefusal::BadKeyPem;
  const auto cert = parse_pem(r.cert_pem);
  if (!cert) return StoreRefusal::BadCertPem;
  if (!is_x509_certificate(cert->der)) return StoreRefusal::NotX509;
  return StoreRefusal::None;
}

ParsedStore parse_store_payload(std::string_view payload) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = payload.find('$', start);
    fields.push_back(payload.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    if (fields.size() == 4) return {StoreRefusal::FieldCount, {}};  // a fifth field follows
    start = at + 1;
  }
  if (fields.size() != 4) return {StoreRefusal::FieldCount, {}};
  ParsedStore out;
  out.record = storage::CertificateRecord{std::string(fields[0]), std::string(fields[1]),
                                          std::string(fields[2]), std::string(fields[3])};
  out.refusal = check_record(out.record);
  if (out.refusal != StoreRefusal::None) out.record = {};
  return out;
}

}  // namespace tav::protocol
