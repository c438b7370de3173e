// SPDX-License-Identifier: Apache-2.0
// The CPU one store payload costs before anything reaches the store: the
// split, both PEM blocks decoded, the key's and the certificate's structure.
//
//   tav-parse-bench [--iterations N] [--record-bytes B] [--only payload|base64|certificate|memcpy]
//
// Payloads are made as tav-load makes them (FOLDER$KEYPEM$CERTPEM of about B
// bytes, the key an EncryptedPrivateKeyInfo of random bytes, one generated
// certificate), with a user ID in front. Every figure is ns per operation,
// and each one comes with a reference timed in the same run, in interleaved
// rounds: memcpy of the same bytes, and the straightforward base64 decoder
// the server had before its table-driven one, kept here for that purpose.
// Under callgrind, --only limits the run to one section so that
//   valgrind --tool=callgrind --toggle-collect='tav::protocol::parse_store_payload*'
//     tav-parse-bench --only payload --iterations 1000
// counts the instructions of exactly 1000 payloads.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "make_certificate.h"
#include "protocol/certificate.h"
#include "protocol/pem.h"
#include "protocol/store_request.h"

namespace {

using Clock = std::chrono::steady_clock;

// The decoder as it was: one character at a time, whitespace tested by
// comparisons, every byte pushed.
std::optional<std::string> reference_decode_base64(std::string_view text) {
  static const std::array<int, 256> table = [] {
    std::array<int, 256> t{};
    t.fill(-1);
    const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = i;
    return t;
  }();
  const auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
  };
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t quantum = 0;
  int have = 0, padding = 0;
  for (char c : text) {
    if (is_space(c)) continue;
    if (c == '=') {
      if (have < 2) return std::nullopt;
      ++padding;
      quantum <<= 6;
      ++have;
    } else {
      if (padding > 0) return std::nullopt;
      const int v = table[static_cast<unsigned char>(c)];
      if (v < 0) return std::nullopt;
      quantum = (quantum << 6) | static_cast<std::uint32_t>(v);
      ++have;
    }
    if (have == 4) {
      out.push_back(static_cast<char>((quantum >> 16) & 0xFF));
      if (padding < 2) out.push_back(static_cast<char>((quantum >> 8) & 0xFF));
      if (padding < 1) out.push_back(static_cast<char>(quantum & 0xFF));
      if ((padding == 1 && (quantum & 0xFF) != 0) || (padding == 2 && (quantum & 0xFFFF) != 0)) return std::nullopt;
      quantum = 0;
      have = 0;
      if (padding > 0) padding = 3;
    }
  }
  if (have != 0) return std::nullopt;
  return out;
}

struct Options {
  long iterations = 20000;
  std::size_t record_bytes = 5120;
  std::string only;
};

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: tav-parse-bench [--iterations N] [--record-bytes B] "
               "[--only payload|base64|certificate|memcpy]\n");
  std::exit(2);
}

Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) usage();
    const char* v = argv[++i];
    if (a == "--iterations") o.iterations = std::atol(v);
    else if (a == "--record-bytes") o.record_bytes = static_cast<std::size_t>(std::atol(v));
    else if (a == "--only") o.only = v;
    else usage();
  }
  if (o.iterations <= 0) usage();
  return o;
}

// The body between the BEGIN and END lines, line ends included.
std::string_view body_of(std::string_view pem) {
  const std::size_t begin = pem.find('\n') + 1;
  return pem.substr(begin, pem.find("-----END ") - begin);
}

volatile std::size_t g_sink;  // keeps every result alive

template <typename F>
double ns_per_op(long iterations, F&& f) {
  const auto start = Clock::now();
  std::size_t sink = 0;
  for (long i = 0; i < iterations; ++i) sink += f(static_cast<std::size_t>(i));
  const auto elapsed = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
  g_sink = sink;
  return elapsed / static_cast<double>(iterations);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse_options(argc, argv);
  using namespace tav;

  const auto generated = tools::make_certificate("tav-parse-bench");
  const std::string cert_pem = protocol::encode_pem("CERTIFICATE", generated.cert_der);
  std::mt19937 rng(1);
  std::vector<std::string> payloads;
  for (unsigned id = 0; id < 64; ++id) {
    const std::string folder = "LoadFolder" + std::to_string(id);
    const std::size_t fixed = folder.size() + 2 + cert_pem.size();
    const std::size_t want = o.record_bytes > fixed + 64 ? o.record_bytes - fixed : 64;
    std::string der(want * 3 / 4 - 200, '\0');
    for (char& c : der) c = static_cast<char>(rng());
    const std::string key_pem = protocol::encode_pem("ENCRYPTED PRIVATE KEY", tools::encrypted_key_info(der));
    payloads.push_back("load-user-" + std::to_string(id) + "$" + folder + "$" + key_pem + "$" + cert_pem);
  }
  for (const auto& p : payloads) {
    if (protocol::parse_store_payload(p).refusal != protocol::StoreRefusal::None) {
      std::fprintf(stderr, "tav-parse-bench: a generated payload is refused\n");
      return 1;
    }
  }
  std::vector<std::string_view> bodies;
  for (const auto& p : payloads) bodies.push_back(body_of(std::string_view(p).substr(p.find('$', p.find('$') + 1))));
  std::string scratch(payloads[0].size() + 64, '\0');
  const auto n = payloads.size();

  const auto payload = [&](std::size_t i) {
    return protocol::parse_store_payload(payloads[i % n]).record.key_pem.size();
  };
  const auto copy = [&](std::size_t i) {
    const std::string& p = payloads[i % n];
    std::memcpy(scratch.data(), p.data(), p.size());
    return static_cast<std::size_t>(scratch[i % p.size()]);
  };
  const auto base64 = [&](std::size_t i) { return protocol::decode_base64(bodies[i % n])->size(); };
  const auto reference = [&](std::size_t i) { return reference_decode_base64(bodies[i % n])->size(); };
  const auto certificate = [&](std::size_t) {
    return static_cast<std::size_t>(protocol::is_x509_certificate(generated.cert_der));
  };

  if (!o.only.empty()) {
    double t = 0;
    if (o.only == "payload") t = ns_per_op(o.iterations, payload);
    else if (o.only == "base64") t = ns_per_op(o.iterations, base64);
    else if (o.only == "certificate") t = ns_per_op(o.iterations, certificate);
    else if (o.only == "memcpy") t = ns_per_op(o.iterations, copy);
    else usage();
    std::printf("%s: %.1f ns/op over %ld iterations\n", o.only.c_str(), t, o.iterations);
    return 0;
  }

  std::printf("payload %zu bytes (key PEM body %zu, certificate DER %zu), %ld iterations a round, 5 rounds\n",
              payloads[0].size(), bodies[0].size(), generated.cert_der.size(), o.iterations);
  std::vector<double> t_payload, t_copy, t_base64, t_reference, t_cert;
  for (int round = 0; round < 5; ++round) {
    t_payload.push_back(ns_per_op(o.iterations, payload));
    t_copy.push_back(ns_per_op(o.iterations, copy));
    t_base64.push_back(ns_per_op(o.iterations, base64));
    t_reference.push_back(ns_per_op(o.iterations, reference));
    t_cert.push_back(ns_per_op(o.iterations, certificate));
  }
  const double p = median(t_payload), c = median(t_copy), b = median(t_base64), r = median(t_reference),
               x = median(t_cert);
  std::printf("parse_store_payload       %9.1f ns  %7.1f x memcpy of the payload (%.1f ns)\n", p, p / c, c);
  std::printf("decode_base64 (key body)  %9.1f ns  %7.3f x the old decoder (%.1f ns), %.2f x memcpy\n", b, b / r, r,
              b / c);
  std::printf("is_x509_certificate       %9.1f ns  %7.1f x memcpy\n", x, x / c);
  return 0;
}
