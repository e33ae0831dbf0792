// The readers' statements, in order, and their error messages, against a scripted server.
#include "pkg/transfer/txn/read.h"

#include <gtest/gtest.h>

#include <regex>

#include "pkg/mysql/errors.h"
#include "pkg/transfer/failure/err.h"
#include "tests/support/account_rows.h"
#include "tests/support/manual_clock.h"
#include "tests/support/mysql/fake.h"

namespace transfer {
namespace {

using mysql::FakeResult;

using testsupport::AccountRows;

struct Fixture : ::testing::Test {
  std::shared_ptr<mysql::FakeServer> server = mysql::FakeServer::New();
  std::shared_ptr<mysql::Pool> pool = server->NewPool();
  context::Context ctx;
  mysql::PooledConn Conn() { return std::move(pool->Get(ctx).value()); }
};

using Readers = Fixture;

TEST_F(Readers, ReadsEveryTableAndSortsById) {
  server->Expect("SET x = 1");
  server->Expect("/*t*/SELECT id, balance, version FROM accounts_000001 ORDER BY balance", AccountRows({{3, 5, 1}, {1, 9, 0}}));
  server->Expect("/*t*/SELECT id, balance, version FROM accounts_000000 ORDER BY balance", AccountRows({{2, 1, 0}, {0, 7, 2}}));
  auto conn = Conn();
  auto got = ReadAccounts(ctx, conn, {.tables = {"accounts_000001", "accounts_000000"}, .hint = "/*t*/", .sessionVar = "SET x = 1"});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, (Accounts{{0, 7, 2}, {1, 9, 0}, {2, 1, 0}, {3, 5, 1}}));
  EXPECT_EQ(server->Pending(), 0u);
}

TEST_F(Readers, FailuresNameTheTableAndDropEarlierRows) {
  server->Expect("SELECT id, balance, version FROM a ORDER BY balance", AccountRows({{0, 1, 0}}));
  server->Expect("SELECT id, balance, version FROM b ORDER BY balance", FakeResult::ServerError(1146, "no table"));
  auto conn = Conn();
  auto got = ReadAccounts(ctx, conn, {.tables = {"a", "b"}});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "failed to query on b: Error 1146 (HY000): no table");
  EXPECT_NE(errors::As<mysql::ServerError>(got.error()), nullptr);

  server->Push(FakeResult::Rows({"id", "balance", "version"}, {{"x", "1", "0"}}));
  auto bad = ReadAccounts(ctx, conn, {.tables = {"a"}});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("failed to scan: ")) << bad.error().Message();

  // A failing session statement comes back as it is, and nothing is read.
  server->Expect("SET bad", FakeResult::ServerError(1193, "unknown variable"));
  auto sv = ReadAccounts(ctx, conn, {.tables = {"a"}, .sessionVar = "SET bad"});
  ASSERT_FALSE(sv);
  EXPECT_EQ(sv.error().Message(), "Error 1193 (HY000): unknown variable");
  EXPECT_EQ(server->Pending(), 0u);
}

TEST_F(Readers, EmptyTableListStillRunsSessionStatement) {
  server->Expect("SET y = 2");
  auto conn = Conn();
  auto got = ReadAccounts(ctx, conn, {.tables = {}, .sessionVar = "SET y = 2"});
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
  EXPECT_EQ(server->Pending(), 0u);
}

TEST_F(Readers, SessionHintReadsEachPartitionAndAlwaysResets) {
  SessionHint hint;
  hint.partitionNames = {"p0", "it's"};
  const std::string read = "/*t*/SELECT id, balance, version FROM accounts ORDER BY balance";
  server->Expect("SET v");
  server->Expect("SET PARTITION_HINT = 'p0'", FakeResult::ServerError(1064, "refused"));  // does not stop the read
  server->Expect(read, AccountRows({{1, 10, 0}}));
  server->Expect("SET PARTITION_HINT = 'it\\'s'");
  server->Expect(read, AccountRows({{0, 20, 0}}));
  server->Expect("SET PARTITION_HINT = ''");
  auto conn = Conn();
  auto got = ReadAccounts(ctx, conn, {.tables = {"accounts"}, .hint = "/*t*/", .sessionVar = "SET v", .partitions = &hint});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, (Accounts{{0, 20, 0}, {1, 10, 0}}));
  EXPECT_EQ(server->Pending(), 0u);

  // Failing session statement: returned as is, and the reset still follows.
  server->ClearStatements();
  server->Expect("SET v", FakeResult::ServerError(1193, "nope"));
  server->Expect("SET PARTITION_HINT = ''");
  auto failed = ReadAccounts(ctx, conn, {.tables = {"accounts"}, .sessionVar = "SET v", .partitions = &hint});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "Error 1193 (HY000): nope");
  EXPECT_EQ(server->Pending(), 0u);

  // A failed read: the message of this reader, and the reset.
  server->ClearStatements();
  server->Expect("SET PARTITION_HINT = 'p0'");
  server->Expect("SELECT id, balance, version FROM accounts ORDER BY balance", FakeResult::ServerError(5013, "old"));
  server->Expect("SET PARTITION_HINT = ''");
  auto readFail = ReadAccounts(ctx, conn, {.tables = {"accounts"}, .partitions = &hint});
  ASSERT_FALSE(readFail);
  EXPECT_EQ(readFail.error().Message(), "[session hint]failed to query on accounts: Error 5013 (HY000): old");

  // No partitions: no read at all, only the reset.
  server->ClearStatements();
  SessionHint none;
  auto empty = ReadAccounts(ctx, conn, {.tables = {"accounts"}, .partitions = &none});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(server->Texts(), std::vector<std::string>{"SET PARTITION_HINT = ''"});
}

TEST_F(Readers, FlashbackReadsAllTablesAtOneLocalMoment) {
  auto conn = Conn();
  server->OnPrefix("SELECT", AccountRows({}));
  auto clock = std::make_shared<testsupport::ManualClock>();
  const auto now = std::chrono::system_clock::from_time_t(1625104800);
  clock->SetWall(now);
  auto got =
      ReadAccounts(ctx, conn, {.tables = {"a", "b"}, .clause = FlashbackClauseBack(WithClock(ctx, clock), 10, 20)});
  ASSERT_TRUE(got);
  auto texts = server->Texts();
  ASSERT_EQ(texts.size(), 2u);
  std::smatch m;
  const std::regex shape(R"(SELECT id, balance, version FROM a as of timestamp '(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)'  ORDER BY balance)");
  ASSERT_TRUE(std::regex_match(texts[0], m, shape)) << texts[0];
  EXPECT_EQ(texts[1], std::regex_replace(texts[0], std::regex("FROM a "), "FROM b "));
  // The moment is 10 to 19 seconds back on the context's clock, in local time.
  bool inRange = false;
  for (int back = 10; back < 20 && !inRange; back++) {
    if (FlashbackClause(now - std::chrono::seconds(back)) == " as of timestamp '" + m[1].str() + "' ") inRange = true;
  }
  EXPECT_TRUE(inRange) << m[1];
}

TEST_F(Readers, FlashbackClauseIsLocalTime) {
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  // 2021-07-01 02:00:00 UTC is 10:00:00 in UTC+8.
  auto moment = std::chrono::system_clock::from_time_t(1625104800);
  EXPECT_EQ(FlashbackClause(moment), " as of timestamp '2021-07-01 10:00:00' ");
  unsetenv("TZ");
  tzset();
}

TEST_F(Readers, FlashbackFailureCarriesTheStatement) {
  auto conn = Conn();
  server->OnPrefix("/*h*/SELECT", FakeResult::ServerError(1105, "Snapshot too old"));
  auto got =
      ReadAccounts(ctx, conn, {.tables = {"accounts"}, .hint = "/*h*/", .clause = FlashbackClauseBack(ctx, 3, 4)});
  ASSERT_FALSE(got);
  const std::regex shape(
      R"(failed to query on accounts, query: /\*h\*/SELECT id, balance, version FROM accounts as of timestamp '[^']+'  ORDER BY balance, err: Error 1105 \(HY000\): Snapshot too old)");
  EXPECT_TRUE(std::regex_match(got.error().Message(), shape)) << got.error().Message();
}

TEST_F(Readers, FlashbackWithSessionHint) {
  SessionHint hint;
  hint.partitionNames = {"g:0"};
  auto conn = Conn();
  server->OnPrefix("SELECT", FakeResult::ServerError(1146, "gone"));
  auto got = ReadAccounts(ctx, conn,
                          {.tables = {"accounts"}, .partitions = &hint, .clause = FlashbackClauseBack(ctx, 10, 20)});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "[flashback + session hint]failed to query on accounts: Error 1146 (HY000): gone");
  auto texts = server->Texts();
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[0], "SET PARTITION_HINT = 'g:0'");
  EXPECT_NE(texts[1].find(" as of timestamp '"), std::string::npos);
  EXPECT_EQ(texts[2], "SET PARTITION_HINT = ''");
}

TEST_F(Readers, GetAccountCases) {
  auto conn = Conn();
  server->Expect("/*x*/SELECT id, balance, version FROM accounts WHERE id = 7", AccountRows({{7, 3, 1}, {7, 4, 2}}));
  auto first = GetAccount(ctx, conn, "accounts", 7, "/*x*/");
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (Account{7, 3, 1}));

  server->Push(FakeResult::ServerError(1146, "no"));
  auto failed = GetAccount(ctx, conn, "t", 1, "");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "failed to query on t: Error 1146 (HY000): no");

  server->Push(FakeResult::Rows({"id", "balance", "version"}, {{std::nullopt, "1", "1"}}));
  auto null = GetAccount(ctx, conn, "t", 2, "");
  ASSERT_FALSE(null);
  EXPECT_TRUE(null.error().Message().starts_with("failed to find account 2: ")) << null.error().Message();
}

// What the bank had and a server no longer holds whole is an inconsistency, named by account: a row
// that is gone, a balance or version no transfer leaves.
TEST_F(Readers, LostRowsAndImpossibleValuesAreInconsistencies) {
  auto conn = Conn();
  server->Push(AccountRows({}));
  auto missing = GetAccount(ctx, conn, "accounts", 8, "");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsInconsistency(missing.error()));
  EXPECT_EQ(missing.error().Message(), "[lost rows]Inconsistency Detected: 1 account without a row in accounts (8)");
  EXPECT_EQ(errors::As<Anomaly>(missing.error())->accounts, std::vector<int64_t>{8});

  const struct {
    std::optional<std::string> balance, version;
    std::string want;
  } cases[] = {
      {std::nullopt, "1", "account 3 holds NULL as its balance"},
      {"1", "abc", "account 3 holds 'abc' as its version"},
      {"1.5x", "1", "account 3 holds '1.5x' as its balance"},
      {"99999999999999999999", "1", "account 3 holds '99999999999999999999' as its balance"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    server->Push(FakeResult::Rows({"id", "balance", "version"}, {{"2", "5", "0"}, {"3", c.balance, c.version}}));
    auto read = ReadAccounts(ctx, conn, {.tables = {"accounts"}});
    ASSERT_FALSE(read);
    EXPECT_TRUE(IsInconsistency(read.error()));
    EXPECT_EQ(read.error().Message(), "[impossible value]Inconsistency Detected: " + c.want + " in accounts");
    EXPECT_EQ(errors::As<Anomaly>(read.error())->accounts, std::vector<int64_t>{3});
    server->Push(FakeResult::Rows({"id", "balance", "version"}, {{"3", c.balance, c.version}}));
    auto one = GetAccount(ctx, conn, "accounts", 3, "");
    ASSERT_FALSE(one);
    EXPECT_TRUE(IsInconsistency(one.error()));
  }
}

// A fraction comes only from a column that is no longer INT (ALTER TABLE ... DECIMAL under the
// run): the table changed, nothing was lost, and the run ends as an error, as a dropped column does.
TEST_F(Readers, AColumnChangedFromIntIsAnErrorNotAnInconsistency) {
  auto conn = Conn();
  for (const std::string fraction : {"1000.000", "-2.5", "1e3", "1.5E+20"}) {
    SCOPED_TRACE(fraction);
    server->Push(FakeResult::Rows({"id", "balance", "version"}, {{"2", "5", "0"}, {"3", fraction, "1"}}));
    auto read = ReadAccounts(ctx, conn, {.tables = {"accounts"}});
    ASSERT_FALSE(read);
    EXPECT_FALSE(IsInconsistency(read.error()));
    EXPECT_EQ(read.error().Message(),
              "the balance column no longer holds whole numbers in accounts: account 3 holds '" + fraction +
                  "', which an INT column never gives; its definition was changed under the run (run prepare again)");
    server->Push(FakeResult::Rows({"id", "balance", "version"}, {{"3", "7", fraction}}));
    auto one = GetAccount(ctx, conn, "accounts", 3, "");
    ASSERT_FALSE(one);
    EXPECT_FALSE(IsInconsistency(one.error()));
    EXPECT_TRUE(one.error().Message().starts_with("the version column no longer holds whole numbers in accounts"));
  }
  // Beside a true impossible value in the same read, the changed table is what is said.
  server->Push(FakeResult::Rows({"id", "balance", "version"}, {{"2", std::nullopt, "0"}, {"3", "4.0", "1"}}));
  auto both = ReadAccounts(ctx, conn, {.tables = {"accounts"}});
  ASSERT_FALSE(both);
  EXPECT_FALSE(IsInconsistency(both.error()));
}

}  // namespace
}  // namespace transfer
