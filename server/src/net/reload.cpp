// SPDX-License-Identifier: Apache-2.0
// Reloading what an operator may change without a restart: the allow-list
// and the paths a settings file gives, the access codes, the trusted CAs,
// and (as a side effect wanted after either) the lockouts.
#include <string>

#include "log/request_log.h"
#include "net/server.h"

namespace tav::net {

void Server::reload() {
  std::lock_guard<std::mutex> serialise(reload_mutex_);
  if (settings_.reread) {
    if (auto live = settings_.reread()) {
      auto allow = std::make_shared<const AllowList>(std::move(live->allow));
      {
        std::lock_guard<std::mutex> lock(allow_mutex_);
        allow_ = std::move(allow);
      }
      settings_.access_code_file = std::move(live->access_code_file);
      settings_.trusted_ca_file = std::move(live->trusted_ca_file);
    }
  }
  std::string summary = "reloaded: access codes ";
  std::string error;
  if (settings_.access_code_file.empty()) {
    summary += "from TAV_ACCESS_CODE, unchanged, " + std::to_string(codes_.current()->size()) + " in force";
  } else if (auto fresh = auth::load_access_codes(settings_.access_code_file, error)) {
    const std::size_t in_force = fresh->size();
    const auto change = codes_.replace(std::move(*fresh));
    summary += std::to_string(change.added) + " added, " + std::to_string(change.removed) + " removed, ";
    if (change.rescoped > 0) summary += std::to_string(change.rescoped) + " with another scope, ";
    summary += std::to_string(in_force) + " in force";
  } else {
    // The old set stays: a half-written file must not lock every host out.
    log::write_line("reload: access codes kept: " + log::escape_bytes(error, log::kMaxLoggedErrorBytes),
                    log::Level::Error);
    summary += "kept, " + std::to_string(codes_.current()->size()) + " in force";
  }

  summary += "; trusted CAs ";
  if (settings_.trusted_ca_file.empty()) {
    summary += "none (no CA check)";
  } else {
    const std::size_t before = settings_.policy.trusted_count();
    if (settings_.policy.load_trusted_cas(settings_.trusted_ca_file, error)) {
      summary += std::to_string(settings_.policy.trusted_count()) + " (were " + std::to_string(before) + ")";
    } else {
      log::write_line("reload: trusted CAs kept: " + log::escape_bytes(error, log::kMaxLoggedErrorBytes),
                      log::Level::Error);
      summary += "kept, " + std::to_string(before);
    }
  }

  if (settings_.listen_tls) summary += "; " + reload_tls();
  summary += "; " + std::to_string(limits_.clear_lockouts()) + " lockout(s) cleared";
  log::write_line(summary);
  if (settings_.metrics) settings_.metrics->loaded(std::chrono::system_clock::now());
}

std::string Server::reload_tls() {
  std::string error;
  auto fresh = TlsContext::server(settings_.tls, error);
  if (!fresh) {
    // The old certificate stays: a renewal caught half-copied must not
    // take the TLS listener down.
    log::write_line("reload: TLS certificate kept: " + log::escape_bytes(error, log::kMaxLoggedErrorBytes),
                    log::Level::Error);
    return "TLS certificate kept, " + tls_context()->summary();
  }
  std::string line = "TLS certificate " + fresh->summary();
  {
    // Connections already in keep the context they started with (each
    // channel holds it); the new one is for those that come next.
    std::lock_guard<std::mutex> lock(tls_mutex_);
    tls_ = std::move(fresh);
  }
  return line;
}

}  // namespace tav::net
