// tav-load: opens N connections to a tav-server, sends each M requests (a
// mix of fetches and stores) over the raw protocol, and reports requests per
// second and latency percentiles. The access code comes from TAV_ACCESS_CODE.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "make_certificate.h"
#include "protocol/pem.h"
#include "raw_client.h"

namespace {

struct Options {
  std::string host = "127.0.0.1";
  unsigned port = 7001;
  unsigned connections = 16;
  unsigned requests = 1000;  // per connection
  unsigned store_percent = 20;
  std::size_t value_size = 2048;  // bytes of key PEM in each store
};

void usage() {
  std::fprintf(stderr,
               "usage: tav-load [--host A] [--port P] [--connections N] [--requests M]\n"
               "                [--store-percent S] [--value-size BYTES]\n"
               "N connections each send M requests, S%% of them stores (the rest fetches),\n"
               "each store carrying a key PEM of about BYTES bytes. TAV_ACCESS_CODE must be set.\n");
}

bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help") return false;
    if (i + 1 >= argc) return false;
    const char* v = argv[++i];
    if (a == "--host") o.host = v;
    else if (a == "--port") o.port = static_cast<unsigned>(std::strtoul(v, nullptr, 10));
    else if (a == "--connections") o.connections = static_cast<unsigned>(std::strtoul(v, nullptr, 10));
    else if (a == "--requests") o.requests = static_cast<unsigned>(std::strtoul(v, nullptr, 10));
    else if (a == "--store-percent") o.store_percent = static_cast<unsigned>(std::strtoul(v, nullptr, 10));
    else if (a == "--value-size") o.value_size = std::strtoull(v, nullptr, 10);
    else return false;
  }
  return o.connections > 0 && o.port > 0 && o.port < 65536 && o.store_percent <= 100;
}

// A key PEM of about the asked size: random bytes behind the usual label.
std::string padded_key_pem(std::size_t size, std::mt19937& rng) {
  std::string der(std::max<std::size_t>(size * 3 / 4, 1), '\0');
  for (char& c : der) c = static_cast<char>(rng());
  return tav::protocol::encode_pem("ENCRYPTED PRIVATE KEY", der);
}

struct Worker {
  std::vector<double> latencies_ms;
  unsigned errors = 0;
};

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, o)) {
    usage();
    return 2;
  }
  const char* code = std::getenv("TAV_ACCESS_CODE");
  if (!code) {
    std::fprintf(stderr, "tav-load: set TAV_ACCESS_CODE\n");
    return 2;
  }
  const auto generated = tav::tools::make_certificate("tav-load");
  const std::string cert_pem = tav::protocol::encode_pem("CERTIFICATE", generated.cert_der);

  std::vector<Worker> workers(o.connections);
  std::vector<std::thread> threads;
  std::mutex m;
  std::condition_variable cv;
  unsigned ready = 0;
  bool go = false;
  std::atomic<unsigned> setup_failures{0};

  for (unsigned w = 0; w < o.connections; ++w) {
    threads.emplace_back([&, w] {
      std::mt19937 rng(w + 1);
      tav::tools::RawClient client;
      const std::string user = "load-user-" + std::to_string(w);
      const std::string store_payload = user + "$LoadFolder" + std::to_string(w) + "$" +
                                        padded_key_pem(o.value_size, rng) + "$" + cert_pem;
      bool ok = client.connect(o.host, static_cast<std::uint16_t>(o.port)) && client.request('V', code) == "OK" &&
                client.request('W', store_payload) == "OK";
      if (!ok) setup_failures++;
      {
        std::unique_lock<std::mutex> lock(m);
        ++ready;
        cv.notify_all();
        cv.wait(lock, [&] { return go; });
      }
      if (!ok) return;
      Worker& me = workers[w];
      me.latencies_ms.reserve(o.requests);
      std::uniform_int_distribution<unsigned> pct(0, 99);
      for (unsigned i = 0; i < o.requests; ++i) {
        const bool store = pct(rng) < o.store_percent;
        const auto t0 = std::chrono::steady_clock::now();
        const auto reply = store ? client.request('W', store_payload) : client.request('X', user);
        const auto t1 = std::chrono::steady_clock::now();
        const bool good = reply && (store ? *reply == "OK" : reply->rfind("LoadFolder", 0) == 0);
        if (!good) {
          me.errors++;
          if (!reply) return;  // connection gone; the rest would only fail
          continue;
        }
        me.latencies_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
      }
    });
  }
  std::chrono::steady_clock::time_point start;
  {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return ready == o.connections; });
    start = std::chrono::steady_clock::now();
    go = true;
    cv.notify_all();
  }
  for (auto& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  std::vector<double> all;
  unsigned errors = 0;
  for (auto& w : workers) {
    all.insert(all.end(), w.latencies_ms.begin(), w.latencies_ms.end());
    errors += w.errors;
  }
  std::sort(all.begin(), all.end());
  auto pct = [&](double p) {
    if (all.empty()) return 0.0;
    const std::size_t i = std::min(all.size() - 1, static_cast<std::size_t>(p / 100.0 * static_cast<double>(all.size())));
    return all[i];
  };
  std::printf(
      "connections=%u requests=%zu errors=%u setup_failures=%u store%%=%u value=%zuB elapsed=%.2fs "
      "rps=%.0f p50=%.3fms p99=%.3fms max=%.3fms\n",
      o.connections, all.size(), errors, setup_failures.load(), o.store_percent, o.value_size, elapsed,
      static_cast<double>(all.size()) / elapsed, pct(50), pct(99), all.empty() ? 0.0 : all.back());
  return errors == 0 && setup_failures == 0 ? 0 : 1;
}
