// Every new session of a node says whether its reads wait for the cluster, before it is handed out:
// one warning each time a node's reads stop waiting (at the start, or after it came back without a
// setting made at run time), nothing from a server without Galera, and a session lost while asking
// fails its dial.
#include "pkg/transfer/run/causality_watch.h"

#include <gtest/gtest.h>

#include "tests/support/log_capture.h"
#include "tests/support/mysql/fake.h"

namespace transfer {
namespace {

using mysql::FakeResult;

constexpr std::string_view kAsk = "SELECT @@wsrep_on, @@wsrep_sync_wait";
constexpr std::string_view kWarning = "Causal reads are declared (causal_reads = true), but reads on this node";

FakeResult Setting(const char* on, const char* syncWait) {
  return FakeResult::Rows({"@@wsrep_on", "@@wsrep_sync_wait"}, {{on, syncWait}});
}

TEST(CausalityWatch, EachNewSessionSaysWhetherItsReadsWait) {
  testsupport::LogCapture log;
  auto server = mysql::FakeServer::New();
  auto causality = std::make_shared<Causality>(2);
  auto pool = mysql::Pool::New(WatchingCausality(server->NewDialer(), causality, 1, "127.0.0.1:3307", log.Logger()));
  const context::Context ctx;
  const struct {
    std::string name;
    FakeResult answer;
    size_t warnings;  // in all, after this session
    bool waits;
  } sessions[] = {
      {"a node that waits", Setting("1", "1"), 0, true},
      {"a restart without the setting", Setting("1", "0"), 1, false},
      {"the next session, the same", Setting("1", "0"), 1, false},
      {"set again", Setting("1", "3"), 1, true},
      {"off once more", Setting("1", "2"), 2, false},
      {"no Galera", Setting("0", "0"), 2, true},
      {"a server without the variables leaves what was known", FakeResult::ServerError(1193, "Unknown system variable"),
       2, true},
  };
  for (const auto& s : sessions) {
    SCOPED_TRACE(s.name);
    server->Push(s.answer);
    auto conn = pool->Get(ctx);
    ASSERT_TRUE(conn) << conn.error().Message();
    conn->Discard();  // the next Get dials a new session
    EXPECT_EQ(log.Count(kWarning), s.warnings);
    EXPECT_EQ(Causality::Waits(causality->Get(1)), s.waits);
  }
  EXPECT_TRUE(Causality::Waits(causality->Get(0))) << "nothing known of another node";

  server->Push(FakeResult::BadConn());
  EXPECT_FALSE(pool->Get(ctx));
}

}  // namespace
}  // namespace transfer
