// What the transaction and transfer tests share: a scripted server under a real pool, a timestamp
// source whose values a test can predict, and a logger whose entries the test reads back.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "pkg/logutils/ctx.h"
#include "pkg/mysql/errors.h"
#include "pkg/ssot/ssot.h"
#include "pkg/transfer/core/services.h"
#include "pkg/transfer/core/config.h"
#include "pkg/transfer/core/tso.h"
#include "tests/support/log_capture.h"
#include "tests/support/mysql/fake.h"
#include "tests/support/tso.h"

namespace transfer {

// What every case of this folder speaks: the fake server's answers and the matchers on the
// statements it saw.
using mysql::FakeResult;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::StartsWith;

}  // namespace transfer

namespace transfer::txntest {

struct Fixture : ::testing::Test {
  std::shared_ptr<mysql::FakeServer> server = mysql::FakeServer::New();
  std::shared_ptr<mysql::Pool> pool = server->NewPool();
  // 1000, 1064, 1128, ... so that identifiers and timestamp statements are known in advance.
  std::shared_ptr<testsupport::CountingTSO> tso = std::make_shared<testsupport::CountingTSO>();
  Config conf;

  testsupport::LogCapture log;
  context::Context ctx = logutils::WithLogger(context::Context(), log.Logger());

  mysql::PooledConn Conn() {
    auto c = pool->Get(ctx);
    EXPECT_TRUE(c.has_value());
    return c ? std::move(*c) : mysql::PooledConn();
  }

  // Nothing taken from the pool is still out.
  void ExpectAllConnectionsBack() {
    const auto s = pool->GetStats();
    EXPECT_EQ(s.open, s.idle) << "a connection was not given back";
  }
};

inline mysql::FakeResult Balance(int64_t b) {
  return mysql::FakeResult::Rows({"balance"}, {{std::to_string(b)}});
}

inline mysql::FakeResult MinCommitTs(int64_t m) {
  return mysql::FakeResult::Rows({"min_commit_ts"}, {{std::to_string(m)}});
}

// XA RECOVER listing the given branches of the driver ("XID_<ts>" and the branch number).
inline mysql::FakeResult Listing(const std::vector<std::pair<int64_t, int>>& branches) {
  std::vector<std::vector<std::optional<std::string>>> rows;
  for (auto [ts, branch] : branches) {
    const std::string gtrid = "XID_" + std::to_string(ts), bqual = std::to_string(branch);
    rows.push_back({"1", std::to_string(gtrid.size()), std::to_string(bqual.size()), gtrid + bqual});
  }
  return mysql::FakeResult::Rows({"formatID", "gtrid_length", "bqual_length", "data"}, rows);
}

// The statement with which the settling of a branch watches for the session `id` to be gone.
inline std::string ProcessList(uint64_t id) {
  return fmt::format("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = {}", id);
}

inline mysql::FakeResult Count(int64_t n) { return mysql::FakeResult::Rows({"COUNT(*)"}, {{std::to_string(n)}}); }

// The settling's questions before it ends a session: how long the server has been up, and whose
// session `id` is, asked on the session `asking`.
inline const std::string kUptime =
    "SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS WHERE VARIABLE_NAME = 'UPTIME'";
inline std::string Owner(uint64_t id, uint64_t asking) {
  return fmt::format("SELECT ID, USER, HOST FROM information_schema.PROCESSLIST WHERE ID IN ({}, {})", id, asking);
}
// Every session the settling asks about is shown as the driver's own (the same user and client
// address as the asking one).
inline mysql::FakeResult OwnedByTheDriver(const mysql::FakeStatement& s) {
  std::vector<std::vector<std::optional<std::string>>> rows;
  const size_t open = s.text.find('(');
  std::string ids = s.text.substr(open + 1, s.text.find(')') - open - 1);
  for (size_t at = 0; at < ids.size();) {
    const size_t comma = ids.find(',', at);
    const std::string id = ids.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    rows.push_back({std::to_string(std::stoull(id)), "transfer", "127.0.0.1:4" + std::to_string(rows.size())});
    at = comma == std::string::npos ? ids.size() : comma + 1;
  }
  return mysql::FakeResult::Rows({"ID", "USER", "HOST"}, rows);
}

// An answer given in place of the fake's rules to the statement `text`, the first `times` times it
// is sent (every time when negative).
struct Fault {
  std::string text;
  mysql::FakeResult answer;
  int times = -1;
};

// A handler for FakeServer::SetHandler that gives the faults' answers; thread-safe.
inline mysql::FakeServer::Handler Answering(std::vector<Fault> faults) {
  struct State {
    std::mutex mu;
    std::vector<Fault> faults;
  };
  auto state = std::make_shared<State>();
  state->faults = std::move(faults);
  return [state](const mysql::FakeStatement& s) -> std::optional<mysql::FakeResult> {
    std::lock_guard lk(state->mu);
    for (Fault& f : state->faults) {
      if (f.text != s.text || f.times == 0) continue;
      if (f.times > 0) f.times--;
      return f.answer;
    }
    return std::nullopt;
  };
}

// The services a transfer round needs, over the scripted server: ten accounts of 1000 and a real
// source of truth.
struct TransferFixture : Fixture {
  std::shared_ptr<ssot::Source> truth = ssot::NewMemSsot(std::vector<ssot::Record>(10, ssot::Record{1000, 0}));

  void SetUp() override {
    conf.row_count = 10;
    conf.initial_balance = 1000;
    server->OnPrefix("SELECT balance", Balance(1000));
    // A session that settling ends is the driver's and gone at once, unless a test says otherwise.
    server->OnPrefix("SELECT COUNT(*) FROM information_schema.PROCESSLIST", Count(0));
    server->OnPrefix("SELECT ID, USER, HOST FROM information_schema.PROCESSLIST", OwnedByTheDriver);
  }

  Services Base() {
    Services b;
    b.connector = NewConnector(pool);
    b.tso = tso;
    b.sourceTruth = truth;
    b.conf = std::make_shared<const Config>(conf);
    return b;
  }

  int64_t BalanceAt(int64_t id, int64_t ts) {
    auto r = truth->Query(id, ts);
    EXPECT_TRUE(r.has_value());
    return r ? r->Balance : -1;
  }
};

}  // namespace transfer::txntest
