// SPDX-License-Identifier: Apache-2.0
// list and history: what the store holds, as lines or as JSON.
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "cli/admin_common.h"
#include "cli/admin_text.h"
#include "cli/commands.h"

namespace tav::cli {

int list_users(int argc, char** argv) {
  const CommandInfo info{"list", "list [--json] [--sqlite PATH | --postgres CONNINFO]",
                         "Lists every user with a certificate: user ID, folder, time stored (ISO 8601,\n"
                         "UTC). IDs and folder names are shown in the terminal's encoding; bytes\n"
                         "without a form there are shown as \\xNN, which the other commands accept.\n"
                         "--json gives the same in UTF-8 with the exact bytes in hex beside them.\n"
                         "An empty store lists nothing and exits 0.",
                         with_store_flags({kJsonFlag})};
  int status = 0;
  auto args = admin_args(argc, argv, info, status);
  if (!args) return status;
  const bool json = args->get("json").has_value();
  return with_store(*args, "list", [&](storage::CertificateStore& store) {
    const auto listed = store.list();
    if (json) {
      std::string out = "[";
      for (std::size_t i = 0; i < listed.size(); ++i) {
        const auto& l = listed[i];
        out += (i ? ",\n " : "\n ");
        out += "{\"user\":" + json_string(shown_utf8(l.user_id)) + ",\"user_hex\":\"" + hex(l.user_id) +
               "\",\"folder\":" + json_string(shown_utf8(l.folder)) + ",\"folder_hex\":\"" + hex(l.folder) +
               "\",\"stored_at\":\"" + format_time(l.stored_at) + "\"}";
      }
      out += listed.empty() ? "]\n" : "\n]\n";
      std::fputs(out.c_str(), stdout);
      return 0;
    }
    for (const auto& l : listed)
      std::printf("%s\t%s\t%s\n", shown(l.user_id).c_str(), shown(l.folder).c_str(), format_time(l.stored_at).c_str());
    return 0;
  });
}

int show_history(int argc, char** argv) {
  const CommandInfo info{"history", "history USER [--json] [--sqlite PATH | --postgres CONNINFO]",
                         "Shows USER's versions, the replaced ones oldest first, then the current one:\n"
                         "version, stored, replaced (or \"current\"), stored by (client address,\n"
                         "\"import\" or \"restore\"), folder, certificate subject and expiry. Times\n"
                         "are ISO 8601, UTC. A user with no record at all is an error (exit 1).",
                         with_store_flags({kJsonFlag})};
  int status = 0;
  auto args = admin_args(argc, argv, info, status);
  if (!args) return status;
  const auto user = user_from_argument(info, args->positional[0]);
  if (!user) return kExitUsage;
  const bool json = args->get("json").has_value();
  return with_store(*args, "history", [&](storage::CertificateStore& store) {
    struct Row {
      std::int64_t version;
      std::int64_t stored_at;
      std::optional<std::int64_t> replaced_at;
      const std::string* peer;
      const storage::CertificateRecord* record;
    };
    const auto replaced = store.history(*user);
    const auto current = store.fetch(*user);
    std::vector<Row> rows;
    for (const auto& h : replaced) rows.push_back({h.version, h.stored_at, h.replaced_at, &h.peer, &h.record});
    if (current) rows.push_back({current->version, current->stored_at, std::nullopt, &current->peer, &current->record});
    if (rows.empty()) return no_certificate("history", *user);
    if (!json) {
      for (const auto& r : rows)
        std::printf("%lld\t%s\t%s\t%s\t%s\t%s\n", static_cast<long long>(r.version), format_time(r.stored_at).c_str(),
                    r.replaced_at ? format_time(*r.replaced_at).c_str() : "current", shown_peer(*r.peer).c_str(),
                    shown(r.record->folder).c_str(), describe_certificate(r.record->cert_pem).c_str());
      return 0;
    }
    std::string out = "[";
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const auto& r = rows[i];
      const auto summary = summary_of(r.record->cert_pem);
      out += (i ? ",\n " : "\n ");
      out += "{\"version\":" + std::to_string(r.version) + ",\"stored_at\":\"" + format_time(r.stored_at) +
             "\",\"replaced_at\":" + (r.replaced_at ? "\"" + format_time(*r.replaced_at) + "\"" : "null") +
             ",\"current\":" + (r.replaced_at ? "false" : "true") + ",\"stored_by\":" + json_string(*r.peer) +
             ",\"folder\":" + json_string(shown_utf8(r.record->folder)) + ",\"folder_hex\":\"" + hex(r.record->folder) +
             "\",\"subject\":" + (summary ? json_string(summary->subject) : "null") +
             ",\"not_after\":" + (summary ? "\"" + summary->not_after + "\"" : "null") + "}";
    }
    out += "\n]\n";
    std::fputs(out.c_str(), stdout);
    return 0;
  });
}

}  // namespace tav::cli
