// SPDX-License-Identifier: Apache-2.0
// The server's metrics and their endpoint.
#include "metrics/metrics.h"

#include <algorithm>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <unordered_map>

#include "prometheus/exposer.h"
#include "prometheus/text_serializer.h"

namespace tav::metrics {
namespace {

constexpr unsigned kHello = 1u << static_cast<unsigned>(Command::Hello);
constexpr unsigned kFetch = 1u << static_cast<unsigned>(Command::Fetch);
constexpr unsigned kStore = 1u << static_cast<unsigned>(Command::Store);
constexpr unsigned kAny = kHello | kFetch | kStore;

const std::vector<ResultWord> kResults = {
    // A hello: accepted, or refused (a wrong code, or a good one from outside
    // its addresses), the last one allowed (closing), or the one that locks
    // the address out.
    {"accepted", "ok", kHello},
    {"refused", "refused", kHello},
    {"refused-closing", "refused", kHello},
    {"refused-peer-locked-out", "refused", kHello},
    {"refused-address", "refused", kHello},
    {"refused-address-closing", "refused", kHello},
    {"refused-address-peer-locked-out", "refused", kHello},
    // A fetch.
    {"found", "ok", kFetch},
    {"none", "not_found", kFetch},
    {"out-of-scope", "refused", kFetch},
    {"limit:fetches", "refused", kFetch},
    {"limit:unknown-users", "refused", kFetch},
    {"limit:distinct-users", "refused", kFetch},
    // A store: the payload's refusals, the policy's, the limits'.
    {"stored", "ok", kStore},
    {"refused:not-four-fields", "refused", kStore},
    {"refused:empty-user-id", "refused", kStore},
    {"refused:user-id-too-long", "refused", kStore},
    {"refused:bad-user-id", "refused", kStore},
    {"refused:bad-folder-name", "refused", kStore},
    {"refused:key-not-encrypted", "refused", kStore},
    {"refused:bad-certificate-pem", "refused", kStore},
    {"refused:certificate-not-x509", "refused", kStore},
    {"refused:untrusted-certificate", "refused", kStore},
    {"refused:ca-certificate", "refused", kStore},
    {"refused:subject-changed", "refused", kStore},
    {"refused:new-user-not-allowed", "refused", kStore},
    {"refused:out-of-scope", "refused", kStore},
    {"limit:stores", "refused", kStore},
    {"limit:user-stores", "refused", kStore},
    // Fetch and store alike.
    {"not-authenticated", "refused", kFetch | kStore},
    {"refused:tls-required", "refused", kFetch | kStore},
    {"storage-error", "error", kFetch | kStore},
    {"out-of-memory", "error", kAny},
    {"internal-error", "error", kAny},
};

const std::vector<std::string_view> kCloseReasons = {
    // Refused at the door.
    "not-allowed",
    "not-a-balancer",
    "connection-limit",
    "limit:connections",
    "limit:unauthenticated",
    "peer-locked-out",
    // PROXY protocol headers.
    "proxy-header-timeout",
    "bad-proxy-header",
    // Frames.
    "bad-length",
    "unknown-command",
    "bad-length:hello",
    "bad-length:fetch",
    "bad-length:unauthenticated-store",
    "limit:buffered-bytes",
    "closed-mid-frame",
    // Time-outs.
    "hello-timeout",
    "frame-timeout",
    "idle-timeout",
    "send-timeout",
    // TLS handshakes, by the kind of failure.
    "tls-handshake-timeout",
    "tls-handshake-failed:closed",
    "tls-handshake-failed:protocol",
    "tls-handshake-failed:no-client-certificate",
    "tls-handshake-failed:bad-certificate",
    "tls-handshake-failed:failed",
    // Made way for others.
    "evicted",
    "evicted:buffered-bytes",
    // The server's own trouble.
    "write-failed",
    "out-of-memory",
    "internal-error",
};

constexpr std::uint32_t kNotFound = ~0u;

template <typename Words, typename Word>
std::unordered_map<std::string_view, std::uint32_t> index_of(const Words& words, Word word) {
  std::unordered_map<std::string_view, std::uint32_t> out;
  for (std::size_t i = 0; i < words.size(); ++i) out.emplace(word(words[i]), static_cast<std::uint32_t>(i));
  return out;
}

std::uint32_t result_index(std::string_view result) {
  static const auto index = index_of(kResults, [](const ResultWord& r) { return r.word; });
  const auto it = index.find(result);
  return it == index.end() ? kNotFound : it->second;
}

std::uint32_t reason_index(std::string_view reason) {
  static const auto index = index_of(kCloseReasons, [](std::string_view r) { return r; });
  const auto it = index.find(reason);
  return it == index.end() ? kNotFound : it->second;
}

std::uint64_t to_micros(std::chrono::microseconds took) {
  return took.count() < 0 ? 0 : static_cast<std::uint64_t>(took.count());
}

}  // namespace

const char* command_name(Command command) {
  switch (command) {
    case Command::Hello: return "hello";
    case Command::Fetch: return "fetch";
    case Command::Store: return "store";
  }
  return "other";
}

const std::vector<ResultWord>& result_words() { return kResults; }
const std::vector<std::string_view>& close_reasons() { return kCloseReasons; }

const std::vector<double>& latency_buckets() {
  static const std::vector<double> buckets = {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01,
                                              0.025,  0.05,    0.1,    0.25,  0.5,    1.0};
  return buckets;
}

namespace {

constexpr std::size_t kShards = 16;

}  // namespace

Counters::Counters(std::size_t n) : stride_((n + 7) / 8 * 8), lines_(kShards * stride_ / 8) {}

std::size_t Counters::shard() noexcept {
  // Threads take shards in turn as they first count: the event loops and
  // the workers, fewer than kShards, each get one of their own.
  static std::atomic<std::size_t> next{0};
  thread_local const std::size_t mine = next.fetch_add(1, std::memory_order_relaxed) % kShards;
  return mine;
}

std::uint64_t Counters::total(std::size_t i) const noexcept {
  std::uint64_t sum = 0;
  for (std::size_t s = 0; s < kShards; ++s) sum += cell(s * stride_ + i).load(std::memory_order_relaxed);
  return sum;
}

Histogram::Histogram(const std::vector<double>& bounds) : bounds_(bounds), counts_(bounds.size() + 2) {
  for (double b : bounds_) bounds_micros_.push_back(static_cast<std::int64_t>(b * 1e6 + 0.5));
}

void Histogram::observe(std::chrono::microseconds took) noexcept {
  const auto micros = static_cast<std::int64_t>(to_micros(took));
  const std::size_t bucket = static_cast<std::size_t>(
      std::lower_bound(bounds_micros_.begin(), bounds_micros_.end(), micros) - bounds_micros_.begin());
  counts_.add(bucket);
  counts_.add(bounds_.size() + 1, static_cast<std::uint64_t>(micros));
}

prometheus::ClientMetric Histogram::collect() const {
  prometheus::ClientMetric m;
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i <= bounds_.size(); ++i) {
    cumulative += counts_.total(i);
    prometheus::ClientMetric::Bucket b;
    b.cumulative_count = cumulative;
    b.upper_bound = i < bounds_.size() ? bounds_[i] : std::numeric_limits<double>::infinity();
    m.histogram.bucket.push_back(b);
  }
  // The count is the +Inf bucket's, so that the two always agree even while
  // observations land during the scrape.
  m.histogram.sample_count = cumulative;
  m.histogram.sample_sum = static_cast<double>(counts_.total(bounds_.size() + 1)) / 1e6;
  return m;
}

void Sampled::add(prometheus::MetricType type, const std::string& name, const std::string& help, double value,
                  std::vector<prometheus::ClientMetric::Label> labels) {
  auto [it, fresh] = index_.emplace(name, families_.size());
  if (fresh) families_.push_back(prometheus::MetricFamily{name, help, type, {}});
  prometheus::ClientMetric m;
  m.label = std::move(labels);
  if (type == prometheus::MetricType::Counter) m.counter.value = value;
  else m.gauge.value = value;
  families_[it->second].metric.push_back(std::move(m));
}

void Sampled::gauge(const std::string& name, const std::string& help, double value,
                    std::vector<prometheus::ClientMetric::Label> labels) {
  add(prometheus::MetricType::Gauge, name, help, value, std::move(labels));
}

void Sampled::counter(const std::string& name, const std::string& help, double value,
                      std::vector<prometheus::ClientMetric::Label> labels) {
  add(prometheus::MetricType::Counter, name, help, value, std::move(labels));
}

std::vector<prometheus::MetricFamily> Sampled::take() {
  index_.clear();
  return std::move(families_);
}

Metrics::Metrics(const std::string& version, const std::string& engine)
    : counts_(kRequests + kCommands * (kResults.size() + 1) + kCloseReasons.size() + 1),
      fetch_latency_(latency_buckets()),
      store_latency_(latency_buckets()),
      group_commit_(latency_buckets()),
      version_(version),
      engine_(engine) {}

Metrics::~Metrics() = default;

std::size_t Metrics::request_index(std::size_t command, std::size_t result) const {
  return kRequests + command * (kResults.size() + 1) + result;
}

std::size_t Metrics::close_index(std::size_t reason) const {
  return kRequests + kCommands * (kResults.size() + 1) + reason;
}

void Metrics::request(Command command, std::string_view result, std::chrono::microseconds took) noexcept {
  const auto c = static_cast<std::size_t>(command);
  if (c >= kCommands) return;
  std::uint32_t r = result_index(result);
  if (r != kNotFound && !(kResults[r].commands & (1u << c))) r = kNotFound;
  counts_.add(request_index(c, r == kNotFound ? kResults.size() : r));
  if (r != kNotFound && kResults[r].word.size() > 16 &&
      kResults[r].word.substr(kResults[r].word.size() - 16) == "-peer-locked-out")
    counts_.add(kLockouts);
  if (command == Command::Fetch) fetch_latency_.observe(took);
  else if (command == Command::Store) store_latency_.observe(took);
}

void Metrics::closed(std::string_view reason) noexcept {
  const std::uint32_t r = reason_index(reason);
  counts_.add(close_index(r == kNotFound ? kCloseReasons.size() : r));
  if (reason == "evicted") counts_.add(kEvictedSlot);
  else if (reason == "evicted:buffered-bytes") counts_.add(kEvictedBytes);
}

void Metrics::connection_authenticated(bool now) noexcept {
  (now ? unauthenticated_ : authenticated_).fetch_sub(1, std::memory_order_relaxed);
  (now ? authenticated_ : unauthenticated_).fetch_add(1, std::memory_order_relaxed);
}

void Metrics::connection_gone(bool authenticated) noexcept {
  (authenticated ? authenticated_ : unauthenticated_).fetch_sub(1, std::memory_order_relaxed);
}

void Metrics::loaded(std::chrono::system_clock::time_point at) noexcept {
  loaded_at_.store(std::chrono::duration<double>(at.time_since_epoch()).count(), std::memory_order_relaxed);
}

std::size_t Metrics::add_sampler(std::function<void(Sampled&)> sampler) {
  std::lock_guard<std::mutex> lock(samplers_mutex_);
  samplers_.emplace(next_sampler_, std::move(sampler));
  return next_sampler_++;
}

void Metrics::remove_sampler(std::size_t id) {
  std::lock_guard<std::mutex> lock(samplers_mutex_);
  samplers_.erase(id);
}

std::vector<prometheus::MetricFamily> Metrics::Collect() const {
  std::vector<prometheus::MetricFamily> out;
  const auto counter = [&](prometheus::MetricFamily& f, double value,
                           std::vector<prometheus::ClientMetric::Label> labels) {
    prometheus::ClientMetric m;
    m.label = std::move(labels);
    m.counter.value = value;
    f.metric.push_back(std::move(m));
  };
  const auto family = [](const char* name, const char* help) {
    return prometheus::MetricFamily{name, help, prometheus::MetricType::Counter, {}};
  };
  {
    auto f = family("tav_requests_total", "Requests answered, by command, outcome class and the log's result word");
    for (std::size_t c = 0; c < kCommands; ++c) {
      const std::string command = command_name(static_cast<Command>(c));
      for (std::size_t r = 0; r < kResults.size(); ++r)
        if (kResults[r].commands & (1u << c))
          counter(f, static_cast<double>(counts_.total(request_index(c, r))),
                  {{"command", command},
                   {"outcome", std::string(kResults[r].outcome)},
                   {"result", std::string(kResults[r].word)}});
      counter(f, static_cast<double>(counts_.total(request_index(c, kResults.size()))),
              {{"command", command}, {"outcome", "refused"}, {"result", "other"}});
    }
    out.push_back(std::move(f));
  }
  {
    auto f =
        family("tav_connection_closes_total", "Connections refused or closed by the server, by the log's reason word");
    for (std::size_t r = 0; r <= kCloseReasons.size(); ++r)
      counter(f, static_cast<double>(counts_.total(close_index(r))),
              {{"reason", r < kCloseReasons.size() ? std::string(kCloseReasons[r]) : std::string("other")}});
    out.push_back(std::move(f));
  }
  {
    auto f = family("tav_evictions_total",
                    "Connections closed to make room: for a newcomer's slot, or for another client's share of the "
                    "buffered bytes");
    counter(f, static_cast<double>(counts_.total(kEvictedSlot)), {{"for", "slot"}});
    counter(f, static_cast<double>(counts_.total(kEvictedBytes)), {{"for", "buffered-bytes"}});
    out.push_back(std::move(f));
  }
  {
    auto f = family("tav_lockouts_total", "Addresses locked out for too many refused hellos");
    counter(f, static_cast<double>(counts_.total(kLockouts)), {});
    out.push_back(std::move(f));
  }
  {
    auto f = family("tav_bytes_total", "Bytes read from clients (in) and written to them (out), frames and replies");
    counter(f, static_cast<double>(counts_.total(kBytesIn)), {{"direction", "in"}});
    counter(f, static_cast<double>(counts_.total(kBytesOut)), {{"direction", "out"}});
    out.push_back(std::move(f));
  }
  const auto histogram = [&](const char* name, const char* help, std::vector<const Histogram*> parts,
                             std::vector<const char*> commands) {
    prometheus::MetricFamily f{name, help, prometheus::MetricType::Histogram, {}};
    for (std::size_t i = 0; i < parts.size(); ++i) {
      f.metric.push_back(parts[i]->collect());
      if (commands[i]) f.metric.back().label.push_back({"command", commands[i]});
    }
    out.push_back(std::move(f));
  };
  histogram("tav_request_duration_seconds",
            "Time from a request's last byte to its reply's being sent, fetches and stores, any result",
            {&fetch_latency_, &store_latency_}, {"fetch", "store"});
  histogram("tav_store_group_commit_seconds", "Time to commit one group of stores (one transaction, its sync included)",
            {&group_commit_}, {nullptr});
  Sampled sampled;
  sampled.gauge("tav_build_info", "The server's version and its storage engine (always 1)", 1,
                {{"version", version_}, {"engine", engine_}});
  sampled.gauge("tav_connections", "Open connections by state", static_cast<double>(authenticated_.load()),
                {{"state", "authenticated"}});
  sampled.gauge("tav_connections", "", static_cast<double>(unauthenticated_.load()), {{"state", "unauthenticated"}});
  sampled.gauge("tav_last_reload_timestamp_seconds",
                "When the access codes and trusted CAs were last read (the start, or the last reload), "
                "in seconds since the epoch",
                loaded_at_.load());
  {
    std::lock_guard<std::mutex> lock(samplers_mutex_);
    for (const auto& [id, sampler] : samplers_) sampler(sampled);
  }
  for (auto& f : sampled.take()) out.push_back(std::move(f));
  return out;
}

std::string Metrics::text() const {
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, Collect());
  return out.str();
}

Endpoint::Endpoint(const std::string& address, std::uint16_t port, const std::vector<std::string>& allow,
                   std::shared_ptr<Metrics> metrics)
    : metrics_(std::move(metrics)) {
  // civetweb's access list: the first matching entry decides, and with the
  // deny-all first every address not named after it is refused.
  std::string acl = "-0.0.0.0/0";
  for (const std::string& block : allow) acl += ",+" + block;
  const std::string bind = address + ":" + std::to_string(port);
  try {
    exposer_ = std::make_unique<prometheus::Exposer>(std::vector<std::string>{
        "listening_ports", bind, "num_threads", "2", "access_control_list", acl, "request_timeout_ms", "10000"});
  } catch (const std::exception& e) {
    throw std::runtime_error("cannot serve metrics at " + bind + ": " + e.what());
  }
  exposer_->RegisterCollectable(metrics_);
}

Endpoint::~Endpoint() = default;

std::uint16_t Endpoint::port() const {
  const auto ports = exposer_->GetListeningPorts();
  return ports.empty() ? 0 : static_cast<std::uint16_t>(ports.front());
}

}  // namespace tav::metrics
