// SPDX-License-Identifier: Apache-2.0
// What every admin subcommand does the same way: its flags and arguments,
// the user ID it is given, the store it opens, the rules it checks records
// against.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "cli/options.h"
#include "cli/store_options.h"
#include "protocol/store_policy.h"
#include "storage/store.h"

namespace tav::cli {

inline const FlagInfo kJsonFlag{"json", nullptr, "one JSON array instead of lines", 'j'};

inline const FlagInfo kTrustedCaFlag{"trusted-ca-file", "PATH",
                                     "also check certificates against these PEM CAs, as serve --trusted-ca-file does"};

// A user ID from the command line: typed in the terminal's encoding and
// sent as code page 949, as tav sends it; \xNN escapes (the form list
// prints for bytes that do not convert) are taken as those bytes.
std::optional<std::string> user_from_argument(const CommandInfo& command, const std::string& typed);

// "Not found" for a user ID that has no record: exit status 1, as for
// any failure, with the ID as the operator typed it.
int no_certificate(const char* command, const std::string& user);

// flags, the store's and --config.
std::vector<FlagInfo> with_store_flags(std::vector<FlagInfo> flags);

// Shared front of every admin subcommand: flags, help, arguments, the
// settings file (for the store and the retention the service uses), and
// the choice of store.
std::optional<Args> admin_args(int argc, char** argv, const CommandInfo& command, int& status);

// Opens the store the flags name and runs body on it; a failure of the
// store becomes a message and exit status 1. Only import may make a new
// database, and only with --create.
template <typename Body>
int with_store(const Args& args, const char* command, Body body, bool create = false) {
  std::string name;
  std::string error;
  auto store = open_store(args, 1, name, error, 0, create);
  if (!store) {
    std::fprintf(stderr, "tav-server %s: %s\n", command, error.c_str());
    return 1;
  }
  try {
    return body(*store);
  } catch (const storage::StorageError& e) {
    std::fprintf(stderr, "tav-server %s: %s\n", command, e.what());
    return 1;
  }
}

// The store rules a record breaks, "" when none: the rules of a store
// (naming the folder rule that fails), and with trusted CAs the chain and
// the CA rule.
std::string broken_rule(const storage::CertificateRecord& r, const protocol::StorePolicy* policy);

// The policy of --trusted-ca-file, when given; false (after the usage
// error) when its file does not load.
bool load_policy(const Args& args, const CommandInfo& command, std::optional<protocol::StorePolicy>& policy);

}  // namespace tav::cli
