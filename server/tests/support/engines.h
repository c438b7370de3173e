// SPDX-License-Identifier: Apache-2.0
// Runs a suite once per storage engine: SQLite in a temporary file and
// PostgreSQL in a fresh schema of the fixture's cluster. PostgreSQL cases
// skip, with the reason, when the cluster is not there.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "storage/store.h"
#include "test_support.h"

namespace tav::test {

enum class Engine { Sqlite, Postgres };

// Keeps gtest's generated names readable ("... /Sqlite", not a byte dump).
inline void PrintTo(Engine e, std::ostream* os) { *os << (e == Engine::Sqlite ? "sqlite" : "postgres"); }

inline std::string engine_name(const ::testing::TestParamInfo<Engine>& info) {
  return info.param == Engine::Sqlite ? "Sqlite" : "Postgres";
}

class EngineTest : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    if (GetParam() == Engine::Postgres) {
      TAV_FRESH_POSTGRES_SCHEMA(conninfo);
      conninfo_ = *conninfo;
    }
    store_ = open(4);
  }

  // Another handle on the same database, as a restarted server would open.
  std::unique_ptr<storage::CertificateStore> open(std::size_t connections) const {
    if (GetParam() == Engine::Sqlite) return storage::open_sqlite_store(dir_.file("tav.db"), connections);
    return storage::open_postgres_store(conninfo_, connections);
  }

  // The command-line flags that name the same database.
  std::vector<std::string> store_flags() const {
    if (GetParam() == Engine::Sqlite) return {"--sqlite", dir_.file("tav.db")};
    return {"--postgres", conninfo_};
  }

  TempDir dir_;
  std::string conninfo_;
  std::unique_ptr<storage::CertificateStore> store_;
};

#define TAV_ENGINES(suite)                                                                                \
  INSTANTIATE_TEST_SUITE_P(Engines, suite,                                                                \
                           ::testing::Values(::tav::test::Engine::Sqlite, ::tav::test::Engine::Postgres), \
                           ::tav::test::engine_name)

}  // namespace tav::test
