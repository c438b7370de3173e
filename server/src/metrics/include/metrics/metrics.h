// SPDX-License-Identifier: Apache-2.0
// What the server counts for a Prometheus scrape, and the endpoint that
// serves it (--metrics-listen).
//
// The request path only adds to counters: a request finds its counter by the
// index of its result word in a fixed table, never by building a label set,
// and adds to it with one relaxed atomic add on a cache line of its own
// thread's (a shard: the event loops and the workers do not pass lines back
// and forth for every request). prometheus-cpp's own counter is an atomic
// double all threads share, changed by compare-and-swap, and its histogram
// takes a mutex per observation; so the counts are kept here, and each
// scrape sums the shards into prometheus-cpp's data model, which its text
// serializer writes out: no exposition format is written by hand.
//
// Label values come from fixed lists only: the log's result words and
// reasons, the three commands, the engine's name. A word the lists do not
// know counts as "other", so a client can never add a series. Nothing of a
// user ID, an access code, an address or a key is ever a label.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "prometheus/collectable.h"
#include "prometheus/metric_family.h"

namespace prometheus {
class Exposer;
}

namespace tav::metrics {

enum class Command : std::uint8_t { Hello, Fetch, Store };
inline constexpr std::size_t kCommands = 3;
const char* command_name(Command command);

// The request results the log writes (result=), each with the commands it
// answers and the outcome class it counts under (ok, not_found, refused,
// error).
struct ResultWord {
  std::string_view word;
  std::string_view outcome;
  unsigned commands;  // bit (1 << Command)
};
const std::vector<ResultWord>& result_words();

// The reasons a connection is refused or closed by the server, as the log
// writes them (result= of the lines with cmd=-, the kinds of the refusal
// summaries, and the suffix after "+" of a request whose reply failed).
const std::vector<std::string_view>& close_reasons();

// Buckets of the latency histograms, in seconds: 0.1 ms to 1 s.
const std::vector<double>& latency_buckets();

// Counters in shards: each thread adds to its own shard's cache lines.
class Counters {
 public:
  explicit Counters(std::size_t n);
  void add(std::size_t i, std::uint64_t v = 1) noexcept {
    cell(shard() * stride_ + i).fetch_add(v, std::memory_order_relaxed);
  }
  std::uint64_t total(std::size_t i) const noexcept;
  static std::size_t shard() noexcept;

 private:
  struct alignas(64) Line {
    std::atomic<std::uint64_t> v[8];
  };
  std::atomic<std::uint64_t>& cell(std::size_t at) noexcept { return lines_[at / 8].v[at % 8]; }
  const std::atomic<std::uint64_t>& cell(std::size_t at) const noexcept { return lines_[at / 8].v[at % 8]; }
  std::size_t stride_;  // counters per shard, rounded up to whole lines
  std::vector<Line> lines_;
};

// A histogram whose observations are atomic adds to the thread's shard (no lock).
class Histogram {
 public:
  explicit Histogram(const std::vector<double>& bounds);
  void observe(std::chrono::microseconds took) noexcept;
  prometheus::ClientMetric collect() const;

 private:
  std::vector<double> bounds_;
  std::vector<std::int64_t> bounds_micros_;
  Counters counts_;  // one per bound, then +Inf, then the sum in microseconds
};

// What a sampler adds to a scrape: values read at that moment (gauges, and
// counters kept elsewhere, such as the engine's).
class Sampled {
 public:
  void gauge(const std::string& name, const std::string& help, double value,
             std::vector<prometheus::ClientMetric::Label> labels = {});
  void counter(const std::string& name, const std::string& help, double value,
               std::vector<prometheus::ClientMetric::Label> labels = {});
  std::vector<prometheus::MetricFamily> take();

 private:
  void add(prometheus::MetricType type, const std::string& name, const std::string& help, double value,
           std::vector<prometheus::ClientMetric::Label> labels);
  std::vector<prometheus::MetricFamily> families_;
  std::map<std::string, std::size_t> index_;
};

class Metrics final : public prometheus::Collectable {
 public:
  Metrics(const std::string& version, const std::string& engine);
  ~Metrics() override;
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // A request answered: result is its log word (without a "+" failure).
  void request(Command command, std::string_view result, std::chrono::microseconds took) noexcept;
  void bytes_in(std::size_t n) noexcept { counts_.add(kBytesIn, n); }
  void bytes_out(std::size_t n) noexcept { counts_.add(kBytesOut, n); }
  // A connection refused or closed by the server, with the log's reason.
  void closed(std::string_view reason) noexcept;
  // Connections by state: each opened one starts unauthenticated.
  void connection_opened() noexcept { unauthenticated_.fetch_add(1, std::memory_order_relaxed); }
  void connection_authenticated(bool now) noexcept;
  void connection_gone(bool authenticated) noexcept;
  // One group of stores committed in one transaction.
  void group_committed(std::chrono::microseconds took) noexcept { group_commit_.observe(took); }
  // The access codes were read (at the start, or a reload).
  void loaded(std::chrono::system_clock::time_point at) noexcept;

  // Functions that add what is read at scrape time; removed before what
  // they read goes away. Any thread.
  std::size_t add_sampler(std::function<void(Sampled&)> sampler);
  void remove_sampler(std::size_t id);

  std::vector<prometheus::MetricFamily> Collect() const override;
  // The text a scrape gets, for tests.
  std::string text() const;

 private:
  // counts_: the bytes, the lockouts, the evictions, then the requests by
  // [command][result index, then "other"], then the closes by reason index,
  // then "other".
  enum : std::size_t { kBytesIn, kBytesOut, kLockouts, kEvictedSlot, kEvictedBytes, kRequests };
  std::size_t request_index(std::size_t command, std::size_t result) const;
  std::size_t close_index(std::size_t reason) const;
  Counters counts_;
  Histogram fetch_latency_;
  Histogram store_latency_;
  Histogram group_commit_;
  std::atomic<std::int64_t> authenticated_{0};
  std::atomic<std::int64_t> unauthenticated_{0};
  std::atomic<double> loaded_at_{0};
  std::string version_, engine_;
  mutable std::mutex samplers_mutex_;
  std::map<std::size_t, std::function<void(Sampled&)>> samplers_;
  std::size_t next_sampler_ = 1;
};

// Where scrapes are answered: an HTTP listener (prometheus-cpp's, over
// civetweb) at address:port, /metrics only, answering only the networks
// allowed (civetweb's access list, checked before any request is read).
class Endpoint {
 public:
  // address: IPv4 (civetweb as Debian builds it has no IPv6); allow: IPv4
  // CIDR blocks.
  // Throws std::runtime_error when it cannot listen.
  Endpoint(const std::string& address, std::uint16_t port, const std::vector<std::string>& allow,
           std::shared_ptr<Metrics> metrics);
  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;
  std::uint16_t port() const;

 private:
  std::shared_ptr<Metrics> metrics_;
  std::unique_ptr<prometheus::Exposer> exposer_;
};

}  // namespace tav::metrics
