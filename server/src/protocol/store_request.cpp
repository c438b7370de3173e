// SPDX-License-Identifier: Apache-2.0
// Splitting and checking REQ_STORE payloads.
#include "protocol/store_request.h"

#include "protocol/certificate.h"
#include "protocol/pem.h"
#include "protocol/private_key.h"

namespace tav::protocol {

const char* describe(StoreRefusal refusal) {
  switch (refusal) {
    case StoreRefusal::None: return "ok";
    case StoreRefusal::FieldCount: return "not-four-fields";
    case StoreRefusal::EmptyUser: return "empty-user-id";
    case StoreRefusal::UserTooLong: return "user-id-too-long";
    case StoreRefusal::BadFolder: return "bad-folder-name";
    case StoreRefusal::NotEncryptedKey: return "key-not-encrypted";
    case StoreRefusal::BadCertPem: return "bad-certificate-pem";
    case StoreRefusal::NotX509: return "certificate-not-x509";
  }
  return "refused";
}

const char* reply_reason(StoreRefusal refusal) {
  switch (refusal) {
    case StoreRefusal::UserTooLong: return "user ID is longer than 1024 bytes";
    case StoreRefusal::NotEncryptedKey: return "key is not an encrypted private key";
    default: return describe(refusal);
  }
}

namespace {

bool is_reserved_device_name(std::string_view folder) {
  // Windows ignores an extension and trailing blanks here: "con.txt" and
  // "NUL " name the device too.
  std::string_view base = folder.substr(0, folder.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  std::string upper;
  for (char c : base) upper.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return true;
  return upper.size() == 4 && (upper.compare(0, 3, "COM") == 0 || upper.compare(0, 3, "LPT") == 0) && upper[3] >= '1' &&
         upper[3] <= '9';
}

}  // namespace

const char* folder_name_problem(std::string_view folder) {
  if (folder.empty()) return "empty";
  if (folder.size() > kMaxFolderBytes) return "longer than the client's folder field";
  for (char ch : folder) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) return "control character";
    // None of these is ever the second byte of a code page 949 character.
    if (c == '\\' || c == '/' || c == ':') return "not one path component";
  }
  if (folder.find_first_not_of(". ") == std::string_view::npos) return "only dots and blanks";
  if (is_reserved_device_name(folder)) return "a device name Windows reserves";
  return nullptr;
}

bool is_plain_folder_name(std::string_view folder) { return folder_name_problem(folder) == nullptr; }

namespace {

// The checks on the fields where they lie, so that a refused payload is
// never copied and an accepted one only once.
StoreRefusal check_fields(std::string_view user_id, std::string_view folder, std::string_view key_pem,
                          std::string_view cert_pem) {
  if (user_id.empty()) return StoreRefusal::EmptyUser;
  if (user_id.size() > kMaxUserIdBytes) return StoreRefusal::UserTooLong;
  if (!is_plain_folder_name(folder)) return StoreRefusal::BadFolder;
  const auto key = parse_pem_der(key_pem);
  if (!key || !is_encrypted_private_key_info(*key)) return StoreRefusal::NotEncryptedKey;
  const auto cert = parse_pem_der(cert_pem);
  if (!cert) return StoreRefusal::BadCertPem;
  if (!is_x509_certificate(*cert)) return StoreRefusal::NotX509;
  return StoreRefusal::None;
}

}  // namespace

StoreRefusal check_record(const storage::CertificateRecord& r) {
  return check_fields(r.user_id, r.folder, r.key_pem, r.cert_pem);
}

ParsedStore parse_store_payload(std::string_view payload) {
  std::string_view fields[4];
  std::size_t count = 0, start = 0;
  for (;;) {
    const std::size_t at = payload.find('$', start);
    fields[count++] = payload.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start);
    if (at == std::string_view::npos) break;
    if (count == 4) return {StoreRefusal::FieldCount, {}};  // a fifth field follows
    start = at + 1;
  }
  if (count != 4) return {StoreRefusal::FieldCount, {}};
  ParsedStore out;
  out.refusal = check_fields(fields[0], fields[1], fields[2], fields[3]);
  if (out.refusal == StoreRefusal::None)
    out.record = storage::CertificateRecord{std::string(fields[0]), std::string(fields[1]), std::string(fields[2]),
                                            std::string(fields[3])};
  return out;
}

}  // namespace tav::protocol
