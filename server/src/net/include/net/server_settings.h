// SPDX-License-Identifier: Apache-2.0
// Every setting of the network side, with the defaults a deployment gets
// when it names none.
#pragma once

#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "auth/peer_limits.h"
#include "clock/clock.h"
#include "metrics/metrics.h"
#include "net/allow_list.h"
#include "net/tls.h"
#include "protocol/store_policy.h"
#include "storage/audit_trail.h"

namespace tav::net {

// What a reload may change besides reading the files again: the live
// settings of a settings file, read again.
struct LiveSettings {
  AllowList allow;
  std::string access_code_file;
  std::string trusted_ca_file;
};

struct ServerSettings {
  asio::ip::tcp::endpoint listen{asio::ip::make_address("127.0.0.1"), 7001};
  // A second listener whose connections start with a TLS handshake (after
  // the PROXY header, with proxy_protocol), served with tls.cert and
  // tls.key; a reload reads those files again. None: no TLS.
  std::optional<asio::ip::tcp::endpoint> listen_tls;
  TlsServerFiles tls;
  // The plain listener's fetches and stores are refused (its hellos are
  // still answered, so that its clients can be seen in the log).
  bool require_tls = false;
  std::size_t max_request_bytes = 1024 * 1024;  // bounds L, command byte included
  // Bytes all store frames together may hold, from header until answered,
  // and replies that wait to be sent (see Connection::reply); 0 = no limit.
  std::size_t max_buffered_bytes = 256 * 1024 * 1024;
  std::chrono::milliseconds frame_timeout{30000};  // from a frame's first byte to its last
  // A reply that did not go out whole at once must be sent within this, or
  // the connection is closed: a client that stops reading holds its reply,
  // and its part of max_buffered_bytes, no longer.
  std::chrono::milliseconds send_timeout{30000};
  std::chrono::milliseconds idle_timeout{0};  // between requests; 0 = wait for ever
  std::size_t max_connections = 4096;
  // Connections per client address, authenticated or not; 0 = no cap.
  std::size_t max_connections_per_address = 256;
  // Every connection starts with a PROXY protocol v2 header (a balancer's
  // send-proxy-v2), whose source address stands for the socket's.
  bool proxy_protocol = false;
  // With proxy_protocol, the socket addresses (the balancers) whose headers
  // are believed: anyone else could name any source address in one.
  AllowList proxy_from = AllowList::loopback();
  AllowList allow = AllowList::loopback();
  std::size_t io_threads = 2;  // event loops; each answers hellos, and fetches from a local store
  std::size_t workers = 8;     // threads that run stores, and fetches from a remote store
  // From accept to a good hello; a connection that has not said it by then
  // is closed. 0 = no limit (the per-address count still applies).
  std::chrono::milliseconds hello_timeout{30000};
  auth::PeerLimitSettings peer_limits;
  protocol::StorePolicy policy;
  // What a reload (SIGHUP) reads again. Empty access_code_file: the codes
  // came from TAV_ACCESS_CODE, which a running process cannot see change.
  // Empty trusted_ca_file: no CA check, and a reload does not start one.
  std::string access_code_file;
  std::string trusted_ca_file;
  // Called by each reload before it reads the files: the live settings as
  // they are now, or nothing to keep those in force (it logs why). Unset:
  // a reload reads the two files again and nothing else.
  std::function<std::optional<LiveSettings>()> reread;
  std::size_t keep_versions = 0;  // replaced versions each store keeps of its user's history; 0 = all
  // Where every fetch and store of an authenticated connection is recorded;
  // it must outlive the server. None: no audit trail.
  storage::AuditTrail* audit = nullptr;
  // What the time-outs and the limits per address go by; it must outlive
  // the server. Tests put a clock::ManualClock here.
  clock::Clock* clock = &clock::steady();
  // What a metrics scrape reads (--metrics-listen); it must outlive the
  // server. None: nothing is counted.
  metrics::Metrics* metrics = nullptr;
};

}  // namespace tav::net
