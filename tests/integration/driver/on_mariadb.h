// The driver's cases on the test server: a pool on it, and what most cases ask of it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>

#include "pkg/mysql/pool.h"
#include "pkg/transfer/core/config.h"
#include "pkg/transfer/run/prepare.h"
#include "tests/support/mariadb_server.h"

namespace transfer {

struct OnMariaDB : ::testing::Test {
  std::shared_ptr<mysql::Pool> db;
  context::Context ctx;

  void SetUp() override {
    auto opened = mysql::Pool::Open(testsupport::ServerDSN());
    ASSERT_TRUE(opened) << opened.error().Message();
    db = *opened;
  }
  // The one integer `query` answers; -1, and a failed case, when it fails.
  int64_t Scalar(const std::string& query) {
    int64_t v = -1;
    errors::Error err = db->QueryRow(ctx, query).Scan(v);
    EXPECT_FALSE(err) << query << ": " << err.Message();
    return v;
  }
  void Exec(mysql::Executor& on, const std::string& statement) {
    auto r = on.Exec(ctx, statement);
    ASSERT_TRUE(r) << statement << ": " << r.error().Message();
  }
  // A bank of `rows` accounts of `balance` each in the single table, made afresh.
  void PrepareBank(int64_t rows, int64_t balance) {
    Config conf;
    conf.row_count = rows;
    conf.initial_balance = balance;
    std::ostringstream ddl;
    errors::Error err = PrepareData(ctx, *db, conf, ddl);
    ASSERT_FALSE(err) << err.Message();
  }
};

}  // namespace transfer
