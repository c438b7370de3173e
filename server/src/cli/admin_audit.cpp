// SPDX-License-Identifier: Apache-2.0
// audit: who fetched or stored what, from the database's audit trail.
#include <ctime>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "cli/admin_common.h"
#include "cli/admin_text.h"
#include "cli/commands.h"
#include "net/allow_list.h"

namespace tav::cli {
namespace {

// "YYYY-MM-DD" (midnight UTC, or with end_of_day the midnight after) or
// "YYYY-MM-DDTHH:MM:SS" with an optional "Z", always UTC; microseconds.
std::optional<std::int64_t> parse_date(const std::string& text, bool end_of_day) {
  std::tm tm{};
  const char* end = strptime(text.c_str(), "%Y-%m-%d", &tm);
  if (!end) return std::nullopt;
  bool whole_day = true;
  if (*end == 'T' || *end == ' ') {
    end = strptime(end + 1, "%H:%M:%S", &tm);
    if (!end) return std::nullopt;
    if (*end == 'Z') ++end;
    whole_day = false;
  }
  if (*end) return std::nullopt;
  std::int64_t secs = static_cast<std::int64_t>(timegm(&tm));
  if (whole_day && end_of_day) secs += 86400;
  return secs * 1000000;
}

}  // namespace

int show_audit(int argc, char** argv) {
  const CommandInfo info{
      "audit",
      "audit [--user USER] [--address ADDR|CIDR] [--identity ID] [--since DATE] [--until DATE] [--json] "
      "[--sqlite PATH | --postgres CONNINFO]",
      "Shows the audit trail serve keeps (see --audit and --audit-days): every fetch\n"
      "and store of an authenticated client, refusals included, oldest first, as\n"
      "lines of time (ISO 8601, UTC), user ID, client address, identity, command\n"
      "(fetch or store) and outcome (the request log's result: found, none, stored,\n"
      "refused:..., limit:...). --user: that user's entries (who fetched this\n"
      "user's key); --address: a client address or network; --identity: as serve\n"
      "records it, e.g. code:3 for the code on the third line of the codes file.\n"
      "--since DATE and --until DATE (YYYY-MM-DD, or YYYY-MM-DDTHH:MM:SSZ; UTC):\n"
      "from DATE on, and before DATE (a bare --until date includes that day).\n"
      "--json gives one JSON object per line. No entries: nothing shown, exit 0.",
      with_store_flags({{"user", "USER", "only this user's entries"},
                        {"address", "ADDR|CIDR", "only entries from this address or network"},
                        {"identity", "ID", "only entries of this identity"},
                        {"since", "DATE", "entries from DATE on"},
                        {"until", "DATE", "entries before DATE (a bare date: up to its end)"},
                        {"json", nullptr, "one JSON object per line instead of lines of text", 'j'}})};
  int status = 0;
  auto args = admin_args(argc, argv, info, status);
  if (!args) return status;
  storage::AuditQuery query;
  if (auto v = args->get("user")) {
    query.user_id = user_from_argument(info, *v);
    if (!query.user_id) return kExitUsage;
  }
  std::optional<net::AllowList> network;
  if (auto v = args->get("address")) {
    if (v->find('/') == std::string::npos) {
      std::error_code ec;
      const auto address = asio::ip::make_address(*v, ec);
      if (ec) return usage_error(info, "--address wants an IP address or a network (CIDR): " + *v);
      query.address = address.to_string();
    } else {
      std::string error;
      network = net::AllowList::parse(*v, error);
      if (!network) return usage_error(info, "--address: " + error);
    }
  }
  if (auto v = args->get("identity")) query.identity = *v;
  for (const char* flag : {"since", "until"}) {
    const auto v = args->get(flag);
    if (!v) continue;
    const bool until = std::string(flag) == "until";
    const auto t = parse_date(*v, until);
    if (!t) return usage_error(info, std::string("--") + flag + " wants YYYY-MM-DD or YYYY-MM-DDTHH:MM:SSZ: " + *v);
    (until ? query.until : query.since) = *t;
  }
  const bool json = args->get("json").has_value();
  return with_store(*args, "audit", [&](storage::CertificateStore& store) {
    store.audit(query, [&](const storage::AuditEntry& e) {
      if (network) {
        std::error_code ec;
        const auto address = asio::ip::make_address(e.address, ec);
        if (ec || !network->allows(address)) return;
      }
      std::string line;
      if (json) {
        line = "{\"at\":\"" + format_time(e.at) + "\",\"at_us\":" + std::to_string(e.at) +
               ",\"user\":" + json_string(shown_utf8(e.user_id)) + ",\"user_hex\":\"" + hex(e.user_id) +
               "\",\"address\":" + json_string(e.address) + ",\"identity\":" + json_string(e.identity) +
               ",\"command\":" + json_string(e.command) + ",\"outcome\":" + json_string(e.outcome) + "}\n";
      } else {
        line = format_time(e.at) + "\t" + shown(e.user_id) + "\t" + shown_peer(e.address) + "\t" +
               shown_peer(e.identity) + "\t" + shown_peer(e.command) + "\t" + shown_peer(e.outcome) + "\n";
      }
      std::fputs(line.c_str(), stdout);
    });
    return 0;
  });
}

}  // namespace tav::cli
