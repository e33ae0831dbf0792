// The driver's cases on the test server: a pool on it, and what most cases ask of it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "pkg/mysql/pool.h"
#include "pkg/transfer/core/config.h"
#include "pkg/transfer/run/prepare.h"
#include "tests/support/mariadb_server.h"

namespace transfer {

struct OnMariaDB : ::testing::Test {
  std::shared_ptr<mysql::Pool> db;
  std::shared_ptr<mysql::Pool> admin;  // root: for what the driver's user has no right to
  context::Context ctx;

  void SetUp() override {
    auto opened = mysql::Pool::Open(testsupport::ServerDSN());
    ASSERT_TRUE(opened) << opened.error().Message();
    db = *opened;
    auto root = mysql::Pool::Open(testsupport::RootDSN());
    ASSERT_TRUE(root) << root.error().Message();
    admin = *root;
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
  // A session of its own on which XA branch `xid` ran `statement` and ended, and was prepared too
  // when `prepare`; the branch's session lasts as long as the caller keeps it.
  errors::Result<mysql::PooledConn> Branch(const std::string& xid, const std::string& statement, bool prepare) {
    auto conn = db->Get(ctx);
    if (!conn) return conn;
    std::vector<std::string> steps = {"XA START " + xid, statement, "XA END " + xid};
    if (prepare) steps.push_back("XA PREPARE " + xid);
    for (const std::string& step : steps) {
      if (auto r = conn->Exec(ctx, step); !r) return errors::Fail(errors::Wrapf(r.error(), "{}", step));
    }
    return conn;
  }
  // A prepared branch whose session goes back at once: the branch outlives it.
  void PrepareBranch(const std::string& xid, const std::string& statement) {
    auto branch = Branch(xid, statement, true);
    ASSERT_TRUE(branch) << branch.error().Message();
  }
  // A session holding the backup lock at BLOCK_COMMIT: no prepare or commit passes until it runs
  // "BACKUP STAGE END".
  errors::Result<mysql::PooledConn> BlockCommits() {
    auto conn = admin->Get(ctx);
    if (!conn) return conn;
    for (const char* stage : {"START", "FLUSH", "BLOCK_DDL", "BLOCK_COMMIT"}) {
      if (auto r = conn->Exec(ctx, std::string("BACKUP STAGE ") + stage); !r) return errors::Fail(r.error());
    }
    return conn;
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
