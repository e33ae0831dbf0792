// Random, truncated, out-of-order and oversized input: the connection that sent it may be closed,
// the server stays up for everyone else and its data stays intact.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "tools/dbsim/tests/client.h"
#include "tools/dbsim/tests/raw_client.h"

namespace dbsim::test {
namespace {

constexpr uint32_t kSeed = 20261215;

class Fuzz : public ::testing::Test {
 protected:
  void SetUp() override {
    witness = srv.Connect();
    ASSERT_NE(witness, nullptr);
    PrepareAccounts(*witness, 8, 100);
  }
  void ExpectHealthy() {
    auto c = srv.Connect();
    ASSERT_NE(c, nullptr) << "new clients are still served";
    EXPECT_EQ(c->Must("SELECT SUM(balance) FROM accounts").Int(), 800);
    EXPECT_EQ(witness->Must("SELECT COUNT(*) FROM accounts").Int(), 8) << "old clients too";
  }
  std::string RandomBytes(size_t n) {
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng() & 0xff);
    return s;
  }
  std::mt19937 rng{kSeed};
  TestServer srv{TestOptions()};
  std::unique_ptr<Client> witness;
};

TEST_F(Fuzz, GarbageBeforeLogin) {
  for (int i = 0; i < 40; ++i) {
    RawClient raw(srv.port());
    ASSERT_TRUE(raw.connected());
    raw.ReadPacket();  // the greeting
    raw.SendBytes(RandomBytes(rng() % 600));
    if (i % 2) raw.SendPacket(RandomBytes(rng() % 100), 1);
  }
  ExpectHealthy();
}

TEST_F(Fuzz, RandomPacketsAfterLogin) {
  for (int i = 0; i < 60; ++i) {
    RawClient raw(srv.port());
    ASSERT_TRUE(raw.Login());
    for (int k = 0; k < 20; ++k) {
      std::string payload = RandomBytes(rng() % 300);
      if (!payload.empty() && rng() % 2) payload[0] = static_cast<char>(rng() % 0x20);
      const uint8_t seq = rng() % 8 == 0 ? static_cast<uint8_t>(rng()) : 0;
      if (!raw.SendPacket(payload, seq)) break;
      // Drain whatever comes back; a closed connection ends this client.
      std::string answer = raw.ReadPacket();
      if (answer.empty()) break;
    }
  }
  ExpectHealthy();
}

TEST_F(Fuzz, TruncatedAndOversizedPackets) {
  {
    RawClient raw(srv.port());
    ASSERT_TRUE(raw.Login());
    raw.SendBytes(std::string("\x64\x00\x00\x00\x03SELE", 9));  // promises 100 bytes, sends 5
  }  // and hangs up
  {
    RawClient raw(srv.port());
    ASSERT_TRUE(raw.Login());
    raw.SendBytes(std::string("\x05\x00\x00", 3));  // half a header
  }
  {
    RawClient raw(srv.port());
    ASSERT_TRUE(raw.Login());
    // A full 16 MiB fragment followed by a continuation: beyond the limit, the server hangs up.
    std::string big(0xffffff, 'x');
    big[0] = 0x03;
    raw.SendPacket(big, 0);
    raw.SendPacket("more", 1);
    EXPECT_TRUE(raw.ClosedWithin(5000));
  }
  {
    RawClient raw(srv.port());
    ASSERT_TRUE(raw.Login());
    raw.SendPacket("\x0e", 3);  // out of order
    EXPECT_TRUE(raw.ClosedWithin(2000));
  }
  ExpectHealthy();
}

TEST_F(Fuzz, RandomStatementsThroughTheClientLibrary) {
  static const char* kWords[] = {
      "SELECT", "select", "id", "balance", "version", "gmt_modified", "FROM", "accounts", "WHERE",
      "=", "ORDER", "BY", "LIMIT", "FOR", "UPDATE", "SET", "XA", "START", "END", "PREPARE",
      "COMMIT", "ROLLBACK", "ONE", "PHASE", "RECOVER", "BEGIN", "INSERT", "INTO", "VALUES", "(",
      ")", ",", "'XID_1'", "'0'", "+", "-", "*", "1", "-1", "0", "9223372036854775807",
      "-9223372036854775808", "99999999999999999999", "'p1'", "''", "'\\''", "\"x\"",
      "PARTITION_HINT", "innodb_snapshot_seq", "innodb_commit_seq", "innodb_prepare_seq",
      "read_lsn", "GLOBAL", "SHOW", "STATUS", "LIKE", "topology", "as", "of", "timestamp",
      "'2021-07-01 10:00:00'", "/*+ZOAK:SLAVE()*/", "/*x*/", "-- c\n", "#c\n", "`accounts`",
      "CREATE", "TABLE", "INDEX", "DROP", "IF", "EXISTS", "ON", "TRANSACTION", "READ", "ONLY",
      ";", "@@version", "@x", "SUM", "COUNT", "NULL", "autocommit", "lock", "in", "share", "mode",
  };
  auto c = srv.Connect();
  ASSERT_NE(c, nullptr);
  c->Q("SET innodb_lock_wait_timeout = 1");
  int answered = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string sql;
    const int n = 1 + rng() % 12;
    for (int k = 0; k < n; ++k) {
      if (k) sql += ' ';
      sql += kWords[rng() % std::size(kWords)];
    }
    // Keep the shared table alive for the health check.
    if (sql.find("DROP") != std::string::npos || sql.find("INSERT") != std::string::npos ||
        sql.find("UPDATE") != std::string::npos) {
      continue;
    }
    c->Q(sql);
    ++answered;
    if (mysql_ping(c->raw()) != 0) {
      ADD_FAILURE() << "connection lost after: " << sql;
      c = srv.Connect();
      ASSERT_NE(c, nullptr);
    }
  }
  EXPECT_GT(answered, 1000);
  c->Q("ROLLBACK");
  ExpectHealthy();
}

}  // namespace
}  // namespace dbsim::test
