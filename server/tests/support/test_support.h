// SPDX-License-Identifier: Apache-2.0
// Helpers the test suites share: temporary directories, valid records made
// on the spot, the throwaway PostgreSQL cluster, and child processes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "storage/record.h"

namespace tav::test {

// How long a test waits for something that should happen at once before it
// calls it a failure: far above what any load makes of "at once", so that
// only a fault runs it out, and far below ctest's time limit, so that the
// failure says what never came.
constexpr std::chrono::seconds kPromptly{20};

class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A record that passes every check of REQ_STORE. tag goes into the key bytes
// and the certificate's subject, so records made with different tags differ.
// Certificates are cached per tag: tags that run into the thousands should
// vary only the key (valid_key_pem).
storage::CertificateRecord valid_record(const std::string& user, const std::string& folder, const std::string& tag);

// The PEM texts on their own, for tests that build payloads by hand.
std::string valid_key_pem(const std::string& tag);
std::string valid_cert_pem(const std::string& tag);

// The cluster the ctest fixture started, as TAV_TEST_PG_CONNINFO names it.
// Returns the conninfo of a fresh, empty schema in it, or nothing with the
// reason in why_not. With TAV_REQUIRE_POSTGRES=1 in the environment the
// caller should fail rather than skip.
std::optional<std::string> fresh_postgres_schema(std::string& why_not);
bool postgres_required();

// In a test body or SetUp: `name` holds a fresh schema's conninfo, or the
// test fails (TAV_REQUIRE_POSTGRES=1) or skips, saying why, and returns.
#define TAV_FRESH_POSTGRES_SCHEMA(name)                                                       \
  std::string name##_why_not;                                                                 \
  const std::optional<std::string> name = ::tav::test::fresh_postgres_schema(name##_why_not); \
  if (!name) {                                                                                \
    if (::tav::test::postgres_required()) FAIL() << name##_why_not;                           \
    GTEST_SKIP() << name##_why_not;                                                           \
  }

std::string read_file(const std::string& path);

// A child process with its standard error (and, if a path is given, its
// standard output) going to files. TAV_SERVER_CONFIG names no file unless
// extra_env names one, so that no tav-server child reads the machine's
// /etc/tav-server/tav-server.conf.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& extra_env,
        const std::string& stderr_path, const std::string& stdout_path = "");
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  void signal(int signo);
  // Exit status (or 128 + signal); nothing if it is still running after wait.
  std::optional<int> wait_exit(std::chrono::milliseconds wait);
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// Polls for a port file a server writes after binding.
std::optional<unsigned> wait_for_port_file(const std::string& path, std::chrono::milliseconds wait);

}  // namespace tav::test
