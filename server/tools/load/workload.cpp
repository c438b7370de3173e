// SPDX-License-Identifier: Apache-2.0
// The records tav-load stores and fetches.
#include "workload.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "make_certificate.h"
#include "protocol/pem.h"
#include "wire.h"

namespace tav::load {

std::string Workload::record(unsigned id, std::mt19937& rng) const {
  const std::string folder = "LoadFolder" + std::to_string(id);
  return folder + "$" + key_pem(folder, rng) + "$" + cert_pem;
}

std::string Workload::key_pem(const std::string& folder, std::mt19937& rng) const {
  const std::size_t fixed = folder.size() + 2 + cert_pem.size();
  const std::size_t want = record_size > fixed + 64 ? record_size - fixed : 64;
  std::size_t der_size = want * 3 / 4;
  std::string key_pem;
  for (;;) {
    std::string der(der_size, '\0');
    for (char& c : der) c = static_cast<char>(rng());
    key_pem = tav::protocol::encode_pem("ENCRYPTED PRIVATE KEY", tav::tools::encrypted_key_info(der));
    if (key_pem.size() <= want || der_size <= 16) break;
    der_size -= std::max<std::size_t>(1, (key_pem.size() - want) * 3 / 4);
  }
  return key_pem;
}

Workload make_workload(const Options& o) {
  Workload w{o.target, "", "", o.record_size, o.store_percent};
  if (const char* code = std::getenv("TAV_ACCESS_CODE")) w.access_code = code;
  const auto generated = tav::tools::make_certificate("tav-load");
  w.cert_pem = tav::protocol::encode_pem("CERTIFICATE", generated.cert_der);
  return w;
}

std::string user_name(unsigned id) { return "load-user-" + std::to_string(id); }

std::string bulk_user(unsigned i) {
  char name[32];
  std::snprintf(name, sizeof name, "bulk-user-%08u", i);
  return name;
}

std::string bulk_folder(unsigned i) { return "BulkFolder" + std::to_string(i); }

std::string hello_request(const Workload& w) {
  return w.target == Target::Redis ? resp_command({"PING"}) : tav_frame('V', w.access_code);
}

bool hello_ok(const Workload& w, const std::optional<std::string>& reply) {
  return reply && *reply == (w.target == Target::Redis ? "PONG" : "OK");
}

}  // namespace tav::load
