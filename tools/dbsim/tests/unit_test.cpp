// Pieces that need no server: SHA-1 and the password scramble, the parser, flashback moments,
// the command line and the fault table.
#include <gtest/gtest.h>

#include <ctime>

#include "tools/dbsim/clock.h"
#include "tools/dbsim/faults.h"
#include "tools/dbsim/options.h"
#include "tools/dbsim/parser.h"
#include "tools/dbsim/protocol.h"
#include "tools/dbsim/sha1.h"
#include "tools/dbsim/sql_error.h"

namespace dbsim {
namespace {

std::string Hex(const Sha1Digest& d) {
  std::string s;
  for (uint8_t b : d) s += fmt::format("{:02x}", b);
  return s;
}

TEST(Sha1, KnownVectors) {
  EXPECT_EQ(Hex(Sha1("")), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(Hex(Sha1("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(Hex(Sha1("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
            "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
  EXPECT_EQ(Hex(Sha1(std::string(1000, 'a'))), "291e9a6c66994949b57ba5e650361e98fc36b1ba");
}

TEST(NativeAuth, ScrambleRoundTripsAndRejectsOthers) {
  const std::string salt = "abcdefghijklmnopqrst";
  const std::string resp = proto::NativeAuthResponse("pw", salt);
  EXPECT_EQ(resp.size(), 20u);
  EXPECT_TRUE(proto::VerifyNativeAuth("pw", salt, resp));
  EXPECT_FALSE(proto::VerifyNativeAuth("pw2", salt, resp));
  EXPECT_FALSE(proto::VerifyNativeAuth("pw", "bbcdefghijklmnopqrst", resp));
  EXPECT_FALSE(proto::VerifyNativeAuth("pw", salt, ""));
  EXPECT_TRUE(proto::VerifyNativeAuth("", salt, ""));
  EXPECT_FALSE(proto::VerifyNativeAuth("", salt, resp));
}

TEST(Parser, StatementShapes) {
  using namespace sql;
  auto parse = [](std::string_view s) {
    auto p = Parse(s);
    EXPECT_TRUE(p.has_value()) << s << ": " << (p ? "" : p.error().Message());
    return p ? *p : Parsed{};
  };
  {
    auto p = parse("/*a*/ /*+ZOAK:SLAVE()*/SELECT id, balance, version FROM accounts as of timestamp '2021-07-01 10:00:00'  ORDER BY balance");
    auto& s = std::get<SelectStmt>(p.stmt);
    EXPECT_EQ(p.leading_comments, (std::vector<std::string>{"a", "+ZOAK:SLAVE()"}));
    EXPECT_EQ(*s.table, "accounts");
    EXPECT_EQ(*s.as_of, "2021-07-01 10:00:00");
    EXPECT_EQ(*s.order_by, "balance");
    EXPECT_EQ(s.items.size(), 3u);
  }
  {
    auto s = std::get<SelectStmt>(parse("select BALANCE from `accounts_000001` where ID = -3 for update;").stmt);
    EXPECT_EQ(*s.where_id, -3);
    EXPECT_TRUE(s.for_update);
    EXPECT_EQ(*s.table, "accounts_000001");
  }
  {
    auto s = std::get<SelectStmt>(parse("SELECT id, balance, version FROM accounts WHERE id IN (7, 3) FOR UPDATE").stmt);
    EXPECT_FALSE(s.where_id.has_value());
    EXPECT_EQ(s.where_in, (std::vector<int64_t>{7, 3}));
    EXPECT_TRUE(s.for_update);
  }
  {
    auto u = std::get<UpdateStmt>(parse("UPDATE accounts SET balance = balance + -1, version = version + 1 where id = 3").stmt);
    ASSERT_EQ(u.sets.size(), 2u);
    EXPECT_EQ(u.sets[0].value, -1);
    EXPECT_EQ(u.sets[1].value, 1);
    EXPECT_EQ(u.where_id, 3);
  }
  {
    auto u = std::get<UpdateStmt>(parse("update accounts set balance = balance - -2 where id = 1").stmt);
    EXPECT_EQ(u.sets[0].value, 2);
  }
  {
    auto x = std::get<XaStmt>(parse("XA COMMIT 'XID_5','0' ONE PHASE").stmt);
    EXPECT_EQ(x.op, XaStmt::kCommit);
    EXPECT_TRUE(x.one_phase);
    EXPECT_EQ(x.xid.gtrid, "XID_5");
    EXPECT_EQ(x.xid.bqual, "0");
  }
  {
    auto x = std::get<XaStmt>(parse("xa rollback 'it''s','b\\\\q',7").stmt);
    EXPECT_EQ(x.xid.gtrid, "it's");
    EXPECT_EQ(x.xid.bqual, "b\\q");
    EXPECT_EQ(x.xid.format_id, 7);
  }
  {
    auto s = std::get<SetStmt>(parse("SET GLOBAL innodb_purge_run_now = ON").stmt);
    EXPECT_TRUE(s.items[0].global);
    EXPECT_EQ(s.items[0].value.s, "ON");
  }
  {
    auto s = std::get<SetStmt>(parse("set @@session.innodb_snapshot_seq = 123").stmt);
    EXPECT_FALSE(s.items[0].global);
    EXPECT_EQ(s.items[0].value.i, 123);
  }
  EXPECT_TRUE(std::holds_alternative<BeginStmt>(parse("START TRANSACTION READ ONLY ").stmt));
  EXPECT_TRUE(std::get<BeginStmt>(parse("START TRANSACTION READ ONLY ").stmt).read_only);
  EXPECT_TRUE(std::holds_alternative<NoopStmt>(parse("SET GLOBAL TRANSACTION ISOLATION LEVEL REPEATABLE READ").stmt));
  EXPECT_EQ(std::get<ShowStatusStmt>(parse("SHOW GLOBAL STATUS LIKE \"Innodb_purge_trx_id_age\"").stmt).like,
            "Innodb_purge_trx_id_age");
  EXPECT_EQ(std::get<ShowTopologyStmt>(parse("show topology from accounts").stmt).table, "accounts");
  EXPECT_EQ(std::get<CreateTableStmt>(parse("CREATE TABLE t (id INT PRIMARY KEY, balance INT NOT NULL, version INT NOT NULL DEFAULT '0', gmt_modified TIMESTAMP DEFAULT NOW() ON UPDATE NOW())  COMMENT 'x'").stmt).columns,
            (std::vector<std::string>{"id", "balance", "version", "gmt_modified"}));
  auto ins = std::get<InsertStmt>(parse("INSERT INTO accounts (id, balance) VALUES (0, 10), (1, -5)").stmt);
  EXPECT_EQ(ins.rows, (std::vector<std::vector<int64_t>>{{0, 10}, {1, -5}}));
}

TEST(Parser, RefusesWithTheRightNumbers) {
  struct Case {
    const char* sql;
    uint16_t code;
  } cases[] = {
      {"", 1065},
      {"-- nothing\n", 1065},
      {"SELEKT 1", 1064},
      {"SELECT 'open", 1064},
      {"SELECT `open", 1064},
      {"SELECT 1 /* open", 1064},
      {"SELECT 9223372036854775808", 1064},
      {"SELECT -9223372036854775808", 0},
      {"UPDATE accounts SET balance = version + 1 where id = 1", 1064},
      {"INSERT INTO a (id, balance) VALUES (1)", 1136},
      {"XA START ''", 1398},
      {"XA START 'x' JOIN", 1398},
      {"SELECT \x01", 1064},
      {"SELECT 1 extra", 1064},
  };
  for (const auto& c : cases) {
    auto p = sql::Parse(c.sql);
    if (c.code == 0) {
      EXPECT_TRUE(p.has_value()) << c.sql;
    } else {
      ASSERT_FALSE(p.has_value()) << c.sql;
      EXPECT_EQ(SqlErrorOf(p.error()).code, c.code) << c.sql << ": " << p.error().Message();
    }
  }
}

TEST(Clock, FlashbackMomentIsTheEndOfThatLocalSecond) {
  std::tm tm{};
  tm.tm_year = 2021 - 1900;
  tm.tm_mon = 6;
  tm.tm_mday = 1;
  tm.tm_hour = 10;
  tm.tm_isdst = -1;
  const int64_t secs = std::mktime(&tm);
  auto m = FlashbackMoment("2021-07-01 10:00:00");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(ToMillis(*m), secs * 1000 + 999);
  EXPECT_EQ(*m & ((1 << 22) - 1), (1 << 22) - 1);
  EXPECT_EQ(*FlashbackMoment("2021-07-01 10:00:01") - *m, int64_t{1000} << 22);
  for (const char* bad : {"2021-07-01", "2021-07-01 10:00", "2021-13-01 10:00:00", "2021-07-01T10:00:00",
                          "x021-07-01 10:00:00", "2021-07-01 24:00:00", "1969-12-31 23:59:59", ""}) {
    EXPECT_FALSE(FlashbackMoment(bad).has_value()) << bad;
  }
}

TEST(Clock, HybridClockOnlyMovesForward) {
  HybridClock c;
  const int64_t a = c.Next();
  c.Observe(a + (int64_t{1000} << 22));
  EXPECT_GT(c.Next(), a + (int64_t{1000} << 22));
  c.Observe(1);
  EXPECT_GT(c.Now(), a);
  c.Observe(INT64_MAX);
  EXPECT_EQ(c.Next(), INT64_MAX) << "saturates instead of overflowing";
}

TEST(Options, CommandLine) {
  auto ok = ParseOptions({"--port", "3306", "--fault", "lost-write,cdc-loss", "--fault-rate=1/10",
                          "--replica-lag-ms", "5:9"},
                         "from-env");
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ(ok->port, 3306);
  EXPECT_EQ(ok->password, "from-env");
  EXPECT_EQ(ok->replica_lag.max_ms, 9);
  EXPECT_EQ(ok->downstream_lag.min_ms, 5) << "the downstream follows the replica's lag";
  auto flag = ParseOptions({"--port", "1", "--password", "from-flag"}, "from-env");
  EXPECT_EQ(flag->password, "from-flag");
  EXPECT_EQ(ParseOptions({"--port", "1"}, nullptr)->password, "");
  EXPECT_EQ(ParseOptions({"--port", "1"}, nullptr)->user, "root");
  for (const auto& bad : std::vector<std::vector<std::string>>{
           {},
           {"--port"},
           {"--port", "70000"},
           {"--port", "1x"},
           {"--port", "1", "--fault", "no-such-fault"},
           {"--port", "1", "--fault-rate", "2/3"},
           {"--port", "1", "--fault-rate", "1/0"},
           {"--port", "1", "--replica-lag-ms", "9:5"},
           {"--port", "1", "--partitions", "0"},
           {"--port", "1", "--bogus", "1"},
       }) {
    auto r = ParseOptions(bad, "secret-value");
    ASSERT_FALSE(r.has_value()) << fmt::format("{}", fmt::join(bad, " "));
    EXPECT_EQ(r.error().Message().find("secret-value"), std::string::npos);
  }
  EXPECT_TRUE(ParseOptions({"--help"}, nullptr)->help);
}

TEST(Faults, HelpListsEveryFaultAndDecisionsRepeatWithTheSeed) {
  const std::string help = HelpText();
  for (const auto& f : AllFaults()) {
    EXPECT_NE(help.find(std::string(f.name)), std::string::npos) << f.name;
    EXPECT_NE(help.find(std::string(f.description)), std::string::npos) << f.name;
    EXPECT_FALSE(f.hook.empty());
  }
  EXPECT_EQ(AllFaults().size(), 13u);
  auto a = Faults::Make("lost-write", "1/3", 42);
  auto b = Faults::Make("lost-write", "1/3", 42);
  int hits = 0;
  for (int i = 0; i < 3000; ++i) {
    const bool x = a->Strike(Fault::kLostWrite);
    EXPECT_EQ(x, b->Strike(Fault::kLostWrite));
    hits += x;
    EXPECT_FALSE(a->Strike(Fault::kCdcLoss)) << "a fault that is not enabled never strikes";
  }
  EXPECT_GT(hits, 800);
  EXPECT_LT(hits, 1200);
}

}  // namespace
}  // namespace dbsim
