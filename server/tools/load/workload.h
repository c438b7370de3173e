// SPDX-License-Identifier: Apache-2.0
// The records tav-load stores and fetches, and the users they belong to.
#pragma once

#include <cstddef>
#include <optional>
#include <random>
#include <string>

#include "options.h"

namespace tav::load {

// The record every connection stores and then fetches.
struct Workload {
  Target target;
  std::string access_code;
  std::string cert_pem;
  std::size_t record_size;
  unsigned store_percent;

  // FOLDER$KEYPEM$CERTPEM of record_size bytes give or take a few: the key
  // is an EncryptedPrivateKeyInfo whose ciphertext is random bytes, sized
  // to fill the rest.
  std::string record(unsigned id, std::mt19937& rng) const;
  std::string key_pem(const std::string& folder, std::mt19937& rng) const;
};

// The access code from TAV_ACCESS_CODE and a fresh certificate.
Workload make_workload(const Options& o);

std::string user_name(unsigned id);

// The users fill writes; zero-padded, so that writing them in order appends
// to the table's key order.
std::string bulk_user(unsigned i);
std::string bulk_folder(unsigned i);

std::string hello_request(const Workload& w);
bool hello_ok(const Workload& w, const std::optional<std::string>& reply);

}  // namespace tav::load
