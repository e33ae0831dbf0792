// A crash of the primary (what SIGUSR1 does): sessions are cut and refused while it restarts, and
// under forget-commits the acknowledged commits and prepares of the last --forget-ms are lost whole
// while older ones stay; without the fault nothing acknowledged is lost.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "tools/dbsim/tests/client.h"

namespace dbsim::test {
namespace {

using namespace std::chrono_literals;

Options CrashOptions(bool forget) {
  Options o = TestOptions();
  if (forget) o.faults = "forget-commits";
  o.forget_ms = 400;
  o.restart_ms = 300;
  return o;
}

void Transfer(Client& c, int from, int to) {
  c.Must("BEGIN");
  c.Must("UPDATE accounts SET balance = balance - 1, version = version + 1 where id = " + std::to_string(from));
  c.Must("UPDATE accounts SET balance = balance + 1, version = version + 1 where id = " + std::to_string(to));
  c.Must("COMMIT");
}

void Prepare(Client& c, const std::string& xid, int id) {
  c.Must("XA START '" + xid + "'");
  c.Must("UPDATE accounts SET balance = balance + 5, version = version + 1 where id = " + std::to_string(id));
  c.Must("XA END '" + xid + "'");
  c.Must("XA PREPARE '" + xid + "'");
}

// "id:balance:version" of the accounts no prepared branch holds (a read waits for those).
std::string Rows(Client& c) {
  std::string out;
  for (int id : {1, 2}) {
    const auto r = c.Must("SELECT id, balance, version FROM accounts WHERE id = " + std::to_string(id)).rows;
    if (!r.empty()) out += *r[0][0] + ":" + *r[0][1] + ":" + *r[0][2] + " ";
  }
  return out;
}

// What crashes: an older commit and prepare, then, within the window, a commit and a prepare.
struct Crashed {
  std::string before, after;
  std::vector<std::string> recovered;  // the prepared branches listed after the restart, sorted
  bool cutSession = false, refusedWhileDown = false, row3Free = false;
};

Crashed CrashAfterLoad(bool forget) {
  TestServer srv(CrashOptions(forget));
  Crashed out;
  auto a = srv.Connect();
  auto b = srv.Connect();
  auto c = srv.Connect();
  PrepareAccounts(*a, 4, 100);
  Transfer(*a, 1, 2);
  Prepare(*b, "old", 4);
  std::this_thread::sleep_for(600ms);  // beyond --forget-ms: flushed
  Transfer(*a, 1, 2);
  Prepare(*c, "new", 3);
  out.before = Rows(*a);

  auto crashed = std::async(std::launch::async, [&] { srv.CrashPrimary(); });
  std::this_thread::sleep_for(100ms);
  out.cutSession = !a->Q("SELECT 1").ok();
  out.refusedWhileDown = Client::Connect(srv.port()) == nullptr;
  crashed.get();

  auto d = srv.Connect();
  EXPECT_NE(d, nullptr) << "the primary serves again after the restart";
  if (!d) return out;
  out.after = Rows(*d);
  for (const auto& r : d->Must("XA RECOVER").rows) out.recovered.push_back(*r[3]);
  std::sort(out.recovered.begin(), out.recovered.end());
  d->Must("SET innodb_lock_wait_timeout = 1");
  const QueryResult r3 = d->Q("UPDATE accounts SET balance = balance + 0, version = version + 1 where id = 3");
  out.row3Free = r3.ok();
  return out;
}

TEST(CrashPrimary, ForgetCommitsLosesTheLastAcknowledgedTransactionsWhole) {
  const Crashed c = CrashAfterLoad(true);
  EXPECT_TRUE(c.cutSession) << "a session open at the crash is cut";
  EXPECT_TRUE(c.refusedWhileDown) << "a new session is refused while the primary restarts";
  EXPECT_EQ(c.before, "1:98:2 2:102:2 ");
  // The second transfer is gone on both accounts; the first, older than the window, stays.
  EXPECT_EQ(c.after, "1:99:1 2:101:1 ");
  EXPECT_EQ(c.recovered, std::vector<std::string>{"old"}) << "the recent prepare is lost, the older one kept";
  EXPECT_TRUE(c.row3Free) << "the lost prepare's row lock is gone with it";
}

TEST(CrashPrimary, WithoutTheFaultNothingAcknowledgedIsLost) {
  const Crashed c = CrashAfterLoad(false);
  EXPECT_TRUE(c.cutSession);
  EXPECT_TRUE(c.refusedWhileDown);
  EXPECT_EQ(c.before, "1:98:2 2:102:2 ");
  EXPECT_EQ(c.after, c.before);
  EXPECT_EQ(c.recovered, (std::vector<std::string>{"new", "old"}));
  EXPECT_FALSE(c.row3Free) << "a prepared branch keeps its row lock through the restart";
}

}  // namespace
}  // namespace dbsim::test
