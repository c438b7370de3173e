// SPDX-License-Identifier: Apache-2.0
// What every admin subcommand does the same way.
#include "cli/admin_common.h"

#include <sys/stat.h>

#include "cli/admin_text.h"
#include "cli/config.h"
#include "common/cp949.h"
#include "protocol/store_request.h"

namespace tav::cli {

std::optional<std::string> user_from_argument(const CommandInfo& command, const std::string& typed) {
  const std::string charset = common::terminal_charset();
  auto user = common::cp949_from_text(typed, charset);
  if (!user) {
    usage_error(command,
                "the user ID is not " + charset + " text with a code page 949 form (write such bytes as \\xNN)");
    return std::nullopt;
  }
  if (user->empty() || user->size() > protocol::kMaxUserIdBytes) {
    usage_error(command, "a user ID is 1 to " + std::to_string(protocol::kMaxUserIdBytes) + " bytes in code page 949");
    return std::nullopt;
  }
  return user;
}

int no_certificate(const char* command, const std::string& user) {
  std::fprintf(stderr, "tav-server %s: no certificate for user \"%s\"\n", command, shown(user).c_str());
  return kExitFailure;
}

std::vector<FlagInfo> with_store_flags(std::vector<FlagInfo> flags) {
  for (const auto& s : store_flags()) flags.push_back(s);
  flags.push_back(config_flag());
  return flags;
}

std::optional<Args> admin_args(int argc, char** argv, const CommandInfo& command, int& status) {
  auto args = parse_command(argc, argv, 2, command, status);
  if (!args) return std::nullopt;
  if (!apply_config(*args, command, status)) return std::nullopt;
  if (std::string error; !store_choice_ok(*args, error)) {
    status = usage_error(command, error);
    return std::nullopt;
  }
  umask(077);
  return args;
}

std::string broken_rule(const storage::CertificateRecord& r, const protocol::StorePolicy* policy) {
  const auto refusal = protocol::check_record(r);
  if (refusal == protocol::StoreRefusal::BadFolder)
    return std::string(protocol::describe(refusal)) + " (" + protocol::folder_name_problem(r.folder) + ")";
  if (refusal == protocol::StoreRefusal::BadUser)
    return std::string(protocol::describe(refusal)) + " (" + protocol::user_id_problem(r.user_id) + ")";
  if (refusal != protocol::StoreRefusal::None) return protocol::describe(refusal);
  if (policy) {
    const auto verdict = policy->check(r, std::nullopt);
    if (verdict != protocol::PolicyRefusal::None && verdict != protocol::PolicyRefusal::NewUser)
      return protocol::describe(verdict);
  }
  return {};
}

bool load_policy(const Args& args, const CommandInfo& command, std::optional<protocol::StorePolicy>& policy) {
  const auto path = args.get("trusted-ca-file");
  if (!path) return true;
  std::string error;
  policy.emplace();
  if (!policy->load_trusted_cas(*path, error)) {
    usage_error(command, error);
    return false;
  }
  return true;
}

}  // namespace tav::cli
