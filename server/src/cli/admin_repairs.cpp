// SPDX-License-Identifier: Apache-2.0
// purge, restore, verify and delete: the history's retention, an earlier
// version made current again, the records that break the rules, a user
// removed.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "cli/admin_common.h"
#include "cli/admin_text.h"
#include "cli/commands.h"
#include "cli/config.h"

namespace tav::cli {

int purge_history(int argc, char** argv) {
  std::vector<FlagInfo> flags = retention_flags();
  flags.push_back(setting_flag("audit-days"));
  const CommandInfo info{"purge",
                         "purge [--keep-versions N] [--keep-days DAYS] [--audit-days DAYS] "
                         "[--sqlite PATH | --postgres CONNINFO]",
                         "Applies the history retention now (serve applies it every --purge-interval):\n"
                         "removes replaced versions beyond the newest N per user and those replaced\n"
                         "more than DAYS ago. Current records are never removed. Then the audit\n"
                         "trail's: entries older than --audit-days (default 400; 0 = none removed).",
                         with_store_flags(flags)};
  int status = 0;
  auto args = admin_args(argc, argv, info, status);
  if (!args) return status;
  storage::Retention retention;
  std::string error;
  if (!parse_retention(*args, retention, error)) return usage_error(info, error);
  std::size_t audit_days = 400;
  if (auto v = args->get("audit-days"); v && (!parse_size("audit-days", *v, audit_days, error) || audit_days > 1000000))
    return usage_error(info, error.empty() ? "--audit-days must be at most 1000000" : error);
  return with_store(*args, "purge", [&](storage::CertificateStore& store) {
    std::printf("removed %zu old version(s)\n", store.purge(retention));
    if (audit_days > 0) {
      const storage::Retention audit(0, std::chrono::seconds(static_cast<long long>(audit_days) * 86400));
      std::printf("removed %zu audit trail entr(ies)\n", store.purge_audit(audit));
    }
    return 0;
  });
}

int restore_version(int argc, char** argv) {
  const CommandInfo info{"restore",
                         "restore USER VERSION [--trusted-ca-file PATH] [--sqlite PATH | --postgres CONNINFO]",
                         "Makes USER's earlier VERSION (see history) current again, as a new version;\n"
                         "the record it replaces stays in the history like any other. A version that\n"
                         "breaks the rules of a store (see verify) is not restored.",
                         with_store_flags({kTrustedCaFlag})};
  int status = 0;
  auto args = admin_args(argc, argv, info, status);
  if (!args) return status;
  std::size_t version = 0;
  std::string error;
  if (!parse_size("VERSION", args->positional[1], version, error) || version == 0)
    return usage_error(info, "VERSION is a version number from the history");
  const auto user = user_from_argument(info, args->positional[0]);
  if (!user) return kExitUsage;
  std::optional<protocol::StorePolicy> policy;
  if (!load_policy(*args, info, policy)) return kExitUsage;
  return with_store(*args, "restore", [&](storage::CertificateStore& store) {
    const std::string name = shown(*user);
    // Versions in the history never change, so what is judged here is what
    // the store copies.
    for (const auto& h : store.history(*user)) {
      if (h.version != static_cast<std::int64_t>(version)) continue;
      if (const std::string rule = broken_rule(h.record, policy ? &*policy : nullptr); !rule.empty()) {
        std::fprintf(stderr, "tav-server restore: version %zu of \"%s\" breaks the rules of a store: %s\n", version,
                     name.c_str(), rule.c_str());
        return 1;
      }
    }
    const auto now = store.restore(*user, static_cast<std::int64_t>(version), "restore");
    if (!now) {
      if (!store.fetch(*user)) return no_certificate("restore", *user);
      std::fprintf(stderr, "tav-server restore: user \"%s\" has no version %zu\n", name.c_str(), version);
      return 1;
    }
    if (*now == static_cast<std::int64_t>(version))
      std::printf("version %zu of \"%s\" is already current\n", version, name.c_str());
    else
      std::printf("version %zu of \"%s\" is current again as version %lld\n", version, name.c_str(),
                  static_cast<long long>(*now));
    return 0;
  });
}

int verify_records(int argc, char** argv) {
  const CommandInfo info{"verify", "verify [--trusted-ca-file PATH] [--sqlite PATH | --postgres CONNINFO]",
                         "Lists the stored records, current and replaced, that break the rules a store\n"
                         "must pass today (they predate the rules or came in by other means), with the\n"
                         "rule each breaks: user ID, version, \"current\" or \"replaced\", rule. They are\n"
                         "still served; restore an earlier version, or import, to replace them.\n"
                         "Exit status 0: every record passes; 3: some do not; 1: no database.",
                         with_store_flags({kTrustedCaFlag})};
  int status = 0;
  auto args = admin_args(argc, argv, info, status);
  if (!args) return status;
  std::optional<protocol::StorePolicy> policy;
  if (!load_policy(*args, info, policy)) return kExitUsage;
  return with_store(*args, "verify", [&](storage::CertificateStore& store) {
    std::size_t checked = 0;
    std::size_t broken = 0;
    const auto report = [&](const std::string& user, std::int64_t version, const char* which,
                            const storage::CertificateRecord& r) {
      ++checked;
      const std::string rule = broken_rule(r, policy ? &*policy : nullptr);
      if (rule.empty()) return;
      ++broken;
      std::printf("%s\t%lld\t%s\t%s\n", shown(user).c_str(), static_cast<long long>(version), which, rule.c_str());
    };
    for (const auto& l : store.list()) {
      for (const auto& h : store.history(l.user_id)) report(l.user_id, h.version, "replaced", h.record);
      if (const auto current = store.fetch(l.user_id)) report(l.user_id, current->version, "current", current->record);
    }
    std::fprintf(stderr, "%zu of %zu record(s) break the rules of a store\n", broken, checked);
    return broken ? 3 : 0;
  });
}

int delete_user(int argc, char** argv) {
  const CommandInfo info{"delete", "delete USER [--sqlite PATH | --postgres CONNINFO]",
                         "Removes USER's current record and every version in the history.", store_flags()};
  int status = 0;
  auto args = admin_args(argc, argv, info, status);
  if (!args) return status;
  const auto user = user_from_argument(info, args->positional[0]);
  if (!user) return kExitUsage;
  return with_store(*args, "delete", [&](storage::CertificateStore& store) {
    const std::size_t n = store.remove(*user);
    if (n == 0) return no_certificate("delete", *user);
    std::printf("removed %zu record(s) of \"%s\"\n", n, shown(*user).c_str());
    return 0;
  });
}

}  // namespace tav::cli
