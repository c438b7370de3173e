// SPDX-License-Identifier: Apache-2.0
#include "acked_check.h"

#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace tav::load {

std::uint64_t record_digest(const std::string& record) {
  std::uint64_t h = 14695981039346656037ull;
  for (const unsigned char c : record) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

Verdict judge(const std::optional<std::string>& reply, std::uint64_t digest) {
  if (!reply || reply->rfind("ERR", 0) == 0) return Verdict::Unavailable;
  if (*reply == "#") return Verdict::Missing;
  return record_digest(*reply) == digest ? Verdict::Same : Verdict::Different;
}

CheckCounts check_acked(const std::vector<AckedStore>& acked, const CheckHooks& hooks,
                        std::chrono::steady_clock::duration patience) {
  CheckCounts counts;
  // The last answer of any kind; the patience runs from it, so a slow
  // service that keeps answering is never given up on.
  auto last_answer = hooks.now();
  bool gave_up = false;
  for (const AckedStore& a : acked) {
    Verdict v = Verdict::Unavailable;
    while (!gave_up) {
      v = judge(hooks.fetch(a.user), a.digest);
      if (v != Verdict::Unavailable) {
        last_answer = hooks.now();
        break;
      }
      gave_up = hooks.now() - last_answer >= patience;
      if (!gave_up) hooks.pause();
    }
    switch (v) {
      case Verdict::Same: ++counts.found; break;
      case Verdict::Different:
      case Verdict::Missing: ++counts.lost; break;
      case Verdict::Unavailable: ++counts.unchecked; break;
    }
  }
  return counts;
}

bool write_acked(const std::string& path, const std::vector<AckedStore>& acked) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return false;
  bool ok = std::fprintf(f, "tav-load acked 1\n") > 0;
  for (const AckedStore& a : acked) ok = ok && std::fprintf(f, "%s %016" PRIx64 "\n", a.user.c_str(), a.digest) > 0;
  return std::fclose(f) == 0 && ok;
}

bool read_acked(const std::string& path, std::vector<AckedStore>& acked) {
  std::ifstream in(path);
  std::string line;
  if (!std::getline(in, line) || line != "tav-load acked 1") return false;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    AckedStore a;
    std::string digest;
    if (!(fields >> a.user >> digest) || digest.size() != 16) return false;
    a.digest = std::strtoull(digest.c_str(), nullptr, 16);
    acked.push_back(std::move(a));
  }
  return !in.bad();
}

}  // namespace tav::load
