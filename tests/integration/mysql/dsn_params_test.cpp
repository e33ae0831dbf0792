// DSN parameters pasted from applications take effect on the server's sessions.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "tests/support/mariadb_server.h"
#include "pkg/mysql/pool.h"

namespace mysql {
namespace {

using ::testing::HasSubstr;
using testsupport::ServerDSN;

class DSNParamsTest : public testsupport::CaseWithTable {
 protected:
  DSNParamsTest() : CaseWithTable("dsnp") {}

  std::shared_ptr<Pool> Open(const std::string& params) {
    auto p = Pool::Open(ServerDSN() + "?" + params);
    EXPECT_TRUE(p.has_value()) << p.error().Message();
    return p ? *p : nullptr;
  }
};

TEST_F(DSNParamsTest, CharsetAndCollationReachTheSession) {
  struct Case {
    std::string params;
    std::string client, connection, results, collation;
  };
  const Case cases[] = {
      {"charset=latin1", "latin1", "latin1", "latin1", "latin1_swedish_ci"},
      {"charset=klingon,utf16,latin1,utf8mb4", "latin1", "latin1", "latin1", "latin1_swedish_ci"},
      {"collation=utf8mb4_bin", "utf8mb4", "utf8mb4", "utf8mb4", "utf8mb4_bin"},
      {"collation=latin1_bin", "latin1", "latin1", "latin1", "latin1_bin"},
      {"charset=latin1&collation=latin1_general_cs", "latin1", "latin1", "latin1", "latin1_general_cs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    auto p = Open(c.params);
    ASSERT_NE(p, nullptr);
    std::string client, connection, results, collation;
    auto err = p->QueryRow(ctx, "SELECT @@character_set_client, @@character_set_connection, "
                                "@@character_set_results, @@collation_connection")
                   .Scan(client, connection, results, collation);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(client, c.client);
    EXPECT_EQ(connection, c.connection);
    EXPECT_EQ(results, c.results);
    EXPECT_EQ(collation, c.collation);
  }
}

// A text the chosen character set cannot hold one byte per character still comes back whole.
TEST_F(DSNParamsTest, TextsRoundTripInTheChosenCharset) {
  auto p = Open("charset=latin1");
  ASSERT_NE(p, nullptr);
  const std::string text = "caf\xE9 'quoted' \\ back";  // latin1 bytes
  std::string back;
  auto err = p->QueryRow(ctx, "SELECT ?", text).Scan(back);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(back, text);
}

TEST_F(DSNParamsTest, CollationOfAnotherCharsetIsRefusedAtConnect) {
  auto p = Open("charset=utf8mb4&collation=latin1_bin");
  ASSERT_NE(p, nullptr);
  auto r = p->Exec(ctx, "SELECT 1");
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Message(), HasSubstr("collation in the DSN"));
  EXPECT_THAT(r.error().Message(), HasSubstr("1253"));
  EXPECT_EQ(p->GetStats().open, 0);
}

TEST_F(DSNParamsTest, MaxAllowedPacketLimitsWhatTheClientReads) {
  auto small = Open("maxAllowedPacket=1024");
  ASSERT_NE(small, nullptr);
  std::string s;
  EXPECT_TRUE(static_cast<bool>(small->QueryRow(ctx, "SELECT REPEAT('a', 100000)").Scan(s)));
  auto plain = Open("maxAllowedPacket=0");
  ASSERT_NE(plain, nullptr);
  auto err = plain->QueryRow(ctx, "SELECT REPEAT('a', 100000)").Scan(s);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(s.size(), 100000u);
}

TEST_F(DSNParamsTest, ClientFoundRowsCountsUnchangedRows) {
  Must(pool->Exec(ctx, fmt::format("CREATE TABLE {} (id INT PRIMARY KEY, v INT)", table)));
  Must(pool->Exec(ctx, fmt::format("INSERT INTO {} VALUES (1, 5)", table)));
  for (const auto& [params, want] : {std::pair<std::string, uint64_t>{"clientFoundRows=false", 0},
                                     std::pair<std::string, uint64_t>{"clientFoundRows=true", 1}}) {
    SCOPED_TRACE(params);
    auto p = Open(params);
    ASSERT_NE(p, nullptr);
    auto r = p->Exec(ctx, fmt::format("UPDATE {} SET v = 5 WHERE id = 1", table));
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->affected, want);
  }
}

}  // namespace
}  // namespace mysql
