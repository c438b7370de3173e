// SPDX-License-Identifier: Apache-2.0
// The subcommands of tav-server. Each returns the process's exit status.
#pragma once

#include <string>

namespace tav::cli {

struct Args;

int serve(int argc, char** argv);
int import_folder(int argc, char** argv);
int export_folder(int argc, char** argv);
int list_users(int argc, char** argv);
int show_history(int argc, char** argv);
int purge_history(int argc, char** argv);
int show_audit(int argc, char** argv);
int restore_version(int argc, char** argv);
int delete_user(int argc, char** argv);
int verify_records(int argc, char** argv);
int backup_store(int argc, char** argv);
int check_server(int argc, char** argv);
int check_config(int argc, char** argv);

// Whether serve could run with these settings (the trusted CA file read
// too); error names the setting that is wrong.
bool serve_settings_ok(const Args& args, std::string& error);

}  // namespace tav::cli
