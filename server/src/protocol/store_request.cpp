// SPDX-License-Identifier: Apache-2.0
// Splitting and checking REQ_STORE payloads.
#include "protocol/store_request.h"

#include "common/cp949.h"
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
    case StoreRefusal::BadUser: return "bad-user-id";
    case StoreRefusal::BadFolder: return "bad-folder-name";
    case StoreRefusal::NotEncryptedKey: return "key-not-encrypted";
    case StoreRefusal::BadCertPem: return "bad-certificate-pem";
    case StoreRefusal::NotX509: return "certificate-not-x509";
  }
  return "refused";
}

// Falls back to describe for every refusal without a longer text. The 1024 is written out by hand,
// so a change to kMaxUserIdBytes has to be repeated here.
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
  // Only a single digit from 1 to 9 counts: "com1.txt" is cut to "com1" and matches as COM1, while
  // "COM0" and "COM10" pass.
  return upper.size() == 4 && (upper.compare(0, 3, "COM") == 0 || upper.compare(0, 3, "LPT") == 0) && upper[3] >= '1' &&
         upper[3] <= '9';
}

}  // namespace

const char* folder_component_problem(std::string_view folder) {
  if (folder.empty()) return "empty";
  if (folder.size() > kMaxFolderBytes) return "longer than the client's folder field";
  for (char ch : folder) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) return "control character";
    // None of these is ever the second byte of a code page 949 character.
    if (c == '\\' || c == '/' || c == ':') return "not one path component";
  }
  if (folder.find_first_not_of(". ") == std::string_view::npos) return "only dots and blanks";
  return nullptr;
}

const char* folder_name_problem(std::string_view folder) {
  if (const char* problem = folder_component_problem(folder)) return problem;
  // None of these is ever the second byte of a code page 949 character either.
  if (folder.find_first_of("<>\"|?*") != std::string_view::npos) return "a character Windows does not allow in a name";
  const auto characters = common::cp949_characters(folder);
  if (!characters) return "not code page 949";
  if (folder.back() == '.' || folder.back() == ' ') return "ends in a dot or a blank, which Windows drops";
  if (is_reserved_device_name(folder)) return "a device name Windows reserves";
  if (*characters > kMaxFolderCharacters) return "too long for a Windows path";
  return nullptr;
}

bool is_plain_folder_name(std::string_view folder) { return folder_name_problem(folder) == nullptr; }

const char* user_id_problem(std::string_view user_id) {
  if (user_id.find('\0') != std::string_view::npos) return "NUL byte";
  if (user_id.find('\n') != std::string_view::npos) return "line feed";
  if (!common::cp949_characters(user_id)) return "not code page 949";
  return nullptr;
}

namespace {

// The checks on the fields where they lie, so that a refused payload is
// never copied and an accepted one only once.
StoreRefusal check_fields(std::string_view user_id, std::string_view folder, std::string_view key_pem,
                          std::string_view cert_pem) {
  if (user_id.empty()) return StoreRefusal::EmptyUser;
  if (user_id.size() > kMaxUserIdBytes) return StoreRefusal::UserTooLong;
  if (user_id_problem(user_id)) return StoreRefusal::BadUser;
  if (!is_plain_folder_name(folder)) return StoreRefusal::BadFolder;
  // Only the labels and the line form that the client's toolkit turns
  // back into files.
  const auto key = parse_toolkit_pem(key_pem, kEncryptedKeyLabel);
  if (!key || !is_encrypted_private_key_info(*key)) return StoreRefusal::NotEncryptedKey;
  const auto cert = parse_toolkit_pem(cert_pem, kCertificateLabel);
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
    // Leaving here keeps count within the array. "a$b$c$d$" is refused too, since its last '$'
    // opens a fifth, empty field; "a$b$c" ends the loop with count 3 and fails below.
    if (count == 4) return {StoreRefusal::FieldCount, {}};  // a fifth field follows
    start = at + 1;
  }
  if (count != 4) return {StoreRefusal::FieldCount, {}};
  ParsedStore out;
  out.refusal = check_fields(fields[0], fields[1], fields[2], fields[3]);
  // On refusal the record stays empty, so callers must look at refusal first.
  if (out.refusal == StoreRefusal::None)
    out.record = storage::CertificateRecord{std::string(fields[0]), std::string(fields[1]), std::string(fields[2]),
                                            std::string(fields[3])};
  return out;
}

}  // namespace tav::protocol
