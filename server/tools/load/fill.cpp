// SPDX-License-Identifier: Apache-2.0
// tav-load fill: N records written into a SQLite database through the
// server's storage code, without the protocol, for run --users.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <random>
#include <string>
#include <string_view>

#include "modes.h"
#include "protocol/pem.h"
#include "storage/store.h"
#include "workload.h"

namespace tav::load {

int fill(const Options& o) {
  if (o.sqlite_path.empty() || o.users == 0) {
    usage();
    return 2;
  }
  Options record_options = o;
  record_options.target = Target::Tav;
  const Workload w = make_workload(record_options);
  // One key size for all, sized for the longest folder: the records differ
  // by the few bytes of their folder names.
  std::mt19937 rng(1);
  const std::string longest = bulk_folder(o.users - 1);
  const std::string sized = w.key_pem(longest, rng);
  const std::string_view label = "ENCRYPTED PRIVATE KEY";
  const auto parsed = tav::protocol::parse_pem(sized);
  const std::size_t der_size = parsed ? parsed->der.size() : 64;
  std::mt19937_64 bytes(7);
  std::string der(der_size, '\0');
  const auto t0 = Clock::now();
  std::size_t total = 0;
  try {
    const auto store = tav::storage::open_sqlite_store(o.sqlite_path, 1);
    tav::storage::CertificateRecord record;
    record.cert_pem = w.cert_pem;
    const tav::storage::StoreOptions options("fill");
    for (unsigned i = 0; i < o.users; ++i) {
      for (std::size_t k = 0; k < der.size(); k += 8) {
        const std::uint64_t v = bytes();
        std::memcpy(&der[k], &v, std::min<std::size_t>(8, der.size() - k));
      }
      record.user_id = bulk_user(i);
      record.folder = bulk_folder(i);
      record.key_pem = tav::protocol::encode_pem(label, der);
      store->store_version(record, options);
      total += record.folder.size() + record.key_pem.size() + record.cert_pem.size() + 2;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tav-load fill: %s\n", e.what());
    return 1;
  }
  const double took = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("fill users=%u record=%zuB bytes=%zu seconds=%.1f\n", o.users, total / o.users, total, took);
  return 0;
}

}  // namespace tav::load
