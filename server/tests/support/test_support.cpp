// SPDX-License-Identifier: Apache-2.0
// Shared test helpers.
#include "test_support.h"

#include <libpq-fe.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <mutex>
#include <thread>

#include "make_certificate.h"
#include "protocol/pem.h"

namespace tav::test {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tav-test-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string valid_key_pem(const std::string& tag) {
  // The server can only check the key's wrapping; the tag as its ciphertext
  // makes each one distinct.
  return protocol::encode_pem("ENCRYPTED PRIVATE KEY", tools::encrypted_key_info("key-bytes:" + tag));
}

std::string valid_cert_pem(const std::string& tag) {
  // Generating a key pair per record would be slow, so certificates are
  // made once per tag and reused.
  static std::mutex mutex;
  static std::map<std::string, std::string> made;
  std::lock_guard<std::mutex> lock(mutex);
  auto it = made.find(tag);
  if (it == made.end())
    it = made.emplace(tag, protocol::encode_pem("CERTIFICATE", tools::make_certificate("cert " + tag).cert_der)).first;
  return it->second;
}

storage::CertificateRecord valid_record(const std::string& user, const std::string& folder, const std::string& tag) {
  return storage::CertificateRecord{user, folder, valid_key_pem(tag), valid_cert_pem(tag)};
}

bool postgres_required() {
  const char* v = std::getenv("TAV_REQUIRE_POSTGRES");
  return v && std::strcmp(v, "1") == 0;
}

std::optional<std::string> fresh_postgres_schema(std::string& why_not) {
  const char* base = std::getenv("TAV_TEST_PG_CONNINFO");
  if (!base || !*base) {
    why_not = "TAV_TEST_PG_CONNINFO is not set (run the tests through ctest, whose fixture starts PostgreSQL)";
    return std::nullopt;
  }
  PGconn* conn = PQconnectdb(base);
  if (PQstatus(conn) != CONNECTION_OK) {
    why_not = std::string("the PostgreSQL test cluster is not reachable (its fixture could not start it?): ") +
              PQerrorMessage(conn);
    PQfinish(conn);
    return std::nullopt;
  }
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  const std::string schema =
      "t_" + std::to_string(::getpid()) + "_" + std::to_string(counter++) + "_" + std::to_string(rd() % 100000);
  // The schema name is made here from digits, never from input; DDL takes
  // no parameters.
  PGresult* r = PQexec(conn, ("CREATE SCHEMA " + schema).c_str());
  const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
  if (!ok) why_not = std::string("cannot create a test schema: ") + PQresultErrorMessage(r);
  PQclear(r);
  PQfinish(conn);
  if (!ok) return std::nullopt;
  return std::string(base) + " options='-c search_path=" + schema + "'";
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

Child::Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& extra_env,
             const std::string& stderr_path, const std::string& stdout_path) {
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // A tav-server installed on the test machine has its settings file in
    // /etc: a child that reads one reads the test's own.
    ::setenv("TAV_SERVER_CONFIG", "/nonexistent/tav-server.conf", 1);
    for (const auto& [k, v] : extra_env) ::setenv(k.c_str(), v.c_str(), 1);
    FILE* err = std::fopen(stderr_path.c_str(), "w");
    if (err) ::dup2(::fileno(err), 2);
    if (!stdout_path.empty()) {
      if (FILE* out = std::fopen(stdout_path.c_str(), "w")) ::dup2(::fileno(out), 1);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
}

Child::~Child() {
  if (!reaped_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

void Child::signal(int signo) {
  if (!reaped_) ::kill(pid_, signo);
}

std::optional<int> Child::wait_exit(std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::optional<unsigned> wait_for_port_file(const std::string& path, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string text = read_file(path);
    if (!text.empty() && text.back() == '\n') return static_cast<unsigned>(std::stoul(text));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

}  // namespace tav::test
