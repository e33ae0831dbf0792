// The replica checks through partition hints and flashback reads, against a scripted primary and
// replica: statements, the comparison of versions and balances without a common snapshot, the
// refusals that pass silently, and what is logged.
#include "pkg/transfer/replica/replica_hint.h"

#include <gtest/gtest.h>

#include <chrono>

#include "pkg/mysql/errors.h"
#include "pkg/transfer/checks/check_read.h"
#include "pkg/transfer/core/clock.h"
#include "pkg/transfer/failure/failure.h"
#include "pkg/transfer/txn/session_hint.h"
#include "tests/support/manual_clock.h"
#include "tests/support/plugin_world.h"

namespace transfer {
namespace {

using mysql::FakeResult;
using testsupport::AccountRows;

constexpr const char* kRead = "SELECT id, balance, version FROM accounts ORDER BY balance";
constexpr const char* kFlashbackRead = "SELECT id, balance, version FROM accounts as of timestamp '";

struct ReplicaHintWorld : plugintest::World {
  ReplicaHintWorld() {
    sessionHint->partitionNames = {"p0"};
    conf->replica_session_hint.replica_read_hint = "/*+r*/";
    conf->replica_session_hint.session_var = "SET s = 1";
  }
  std::string Hint() const { return "/*" + traceId + "*/"; }
  errors::Error SessionHintCheck() {
    return CheckReplicaWithSessionHint(ctx, connector->Raw(), replica->Raw(), *conf, *sessionHint, traceId);
  }
};

struct ReplicaHint : ::testing::Test, ReplicaHintWorld {};

TEST_F(ReplicaHint, SessionHintReadsEachSideInItsOwnTransactionWithoutTimestamps) {
  conf->enable_cts = true;  // still no snapshot: the statements stay the same
  primary->On(Hint() + kRead, AccountRows({{0, 12, 2}, {1, 8, 2}}));
  replicaServer->On(Hint() + "/*+r*/" + kRead, AccountRows({{0, 10, 1}, {1, 10, 1}}));

  // Versions differ: reads at no common moment, so the balances are not compared.
  ASSERT_FALSE(SessionHintCheck());
  EXPECT_EQ(Order(), (std::vector<std::string>{
                         "M:START TRANSACTION READ ONLY",
                         "S:START TRANSACTION READ ONLY",
                         "M:SET PARTITION_HINT = 'p0'",
                         "M:" + Hint() + kRead,
                         "M:SET PARTITION_HINT = ''",
                         "S:SET s = 1",
                         "S:SET PARTITION_HINT = 'p0'",
                         "S:" + Hint() + "/*+r*/" + kRead,
                         "S:SET PARTITION_HINT = ''",
                         "S:ROLLBACK",
                         "M:ROLLBACK",
                     }));
  ExpectNothingInUse();

  // Equal versions: the balances must agree.
  replicaServer->On(Hint() + "/*+r*/" + kRead, AccountRows({{0, 10, 2}, {1, 10, 2}}));
  EXPECT_EQ(SessionHintCheck().Message(),
            "[session hint]Inconsistency Detected: balance not match (id = 0, master balance = 12, slave balance = "
            "10)");
  ExpectNothingInUse();
}

TEST_F(ReplicaHint, SessionHintFailuresAreReadFailures) {
  using Case = plugintest::ReadFailureCase<ReplicaHintWorld>;
  const auto refuse = FakeResult::ServerError(1045, "no");
  const std::vector<Case> cases = {
      {"primary unreachable", [](auto& f) { f.primary->FailDials(mysql::NewClientError(2003, "down")); },
       "create conn failed: "},
      {"replica unreachable", [](auto& f) { f.replicaServer->FailDials(mysql::NewClientError(2003, "down")); },
       "create conn failed: "},
      {"primary begin", [&](auto& f) { f.primary->On("START TRANSACTION READ ONLY", refuse); },
       "[session hint]create trx failed: "},
      {"replica begin", [&](auto& f) { f.replicaServer->On("START TRANSACTION READ ONLY", refuse); },
       "[session hint]create trx failed: "},
      {"primary read", [&](auto& f) { f.primary->OnPrefix("/*", refuse); }, "[session hint]read leader failed: "},
      {"replica read", [&](auto& f) { f.replicaServer->OnPrefix("/*", refuse); },
       "[session hint]read follower failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReplicaHintWorld f;
    c.breakIt(f);
    // The round passes; the runner counts the failed read, logs it and backs off.
    f.ExpectReadFailure(f.SessionHintCheck(), c.logged);
  }
}

TEST_F(ReplicaHint, FlashbackReadsTheReplicaAloneAsOfAnEarlierMoment) {
  conf->replica_flashback_query.min_seconds = 10;
  conf->replica_flashback_query.max_seconds = 20;
  conf->replica_flashback_query.replica_read_hint = "/*+f*/";
  conf->replica_flashback_query.session_var = "SET s = 2";
  const std::string prefix = Hint() + "/*+f*/" + kFlashbackRead;
  struct Case {
    FakeResult rows;
    std::string want;
  };
  const std::vector<Case> cases = {
      {AccountRows({{0, 10, 1}, {1, 10, 1}}), ""},
      {AccountRows({{0, 20, 1}}), "[flashback query]Inconsistency Detected: result size not match (slave: 1)"},
      {AccountRows({{0, 10, 1}, {1, 11, 1}}),
       "[" + traceId +
           "][flashback query]Inconsistency Detected: total balances not match (expect total balance = 20, slave "
           "total balance = 21)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    replicaServer->ClearStatements();
    replicaServer->OnPrefix(prefix, c.rows);
    EXPECT_EQ(CheckReplicaWithFlashbackQuery(ctx, replica->Raw(), *conf, traceId).Message(), c.want);
    auto texts = replicaServer->Texts();
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0], "SET s = 2");
    EXPECT_TRUE(texts[1].starts_with(prefix)) << texts[1];
    EXPECT_TRUE(texts[1].ends_with("'  ORDER BY balance")) << texts[1];
  }
  EXPECT_TRUE(primary->Texts().empty());
  EXPECT_TRUE(log.Entries().empty());
  ExpectNothingInUse();
}

TEST_F(ReplicaHint, FlashbackWithSessionHintUsesTheReplicaReadHintAndNoTraceInTotals) {
  conf->replica_read.replica_read_hint = "/*+rr*/";
  const std::string prefix = Hint() + "/*+rr*/" + kFlashbackRead;
  replicaServer->OnPrefix(prefix, AccountRows({{0, 10, 1}, {1, 11, 1}}));
  EXPECT_EQ(CheckReplicaWithFlashbackQueryAndSessionHint(ctx, replica->Raw(), *conf, *sessionHint, traceId).Message(),
            "[flashback query]Inconsistency Detected: total balances not match (expect total balance = 20, slave "
            "total balance = 21)");
  auto texts = replicaServer->Texts();
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[0], "SET PARTITION_HINT = 'p0'");
  EXPECT_TRUE(texts[1].starts_with(prefix)) << texts[1];
  EXPECT_EQ(texts[2], "SET PARTITION_HINT = ''");

  replicaServer->OnPrefix(prefix, AccountRows({{1, 20, 1}}));
  EXPECT_EQ(CheckReplicaWithFlashbackQueryAndSessionHint(ctx, replica->Raw(), *conf, *sessionHint, traceId).Message(),
            "[flashback query]Inconsistency Detected: result size not match (slave: 1)");

  // Its connection failure is returned, not logged.
  replicaServer->FailDials(mysql::NewClientError(2003, "down"));
  replica->Raw().SetMaxIdleConns(0);  // no pooled session to fall back on
  errors::Error err = CheckReplicaWithFlashbackQueryAndSessionHint(ctx, replica->Raw(), *conf, *sessionHint, traceId);
  EXPECT_EQ(err.Message(), "create conn failed: client error 2003: down");
  EXPECT_NE(errors::As<mysql::ClientError>(err), nullptr);
  EXPECT_TRUE(log.Entries().empty());
}

TEST_F(ReplicaHint, FlashbackRefusalsPassSilentlyAndOtherReadFailuresGoToTheRunner) {
  conf->replica_flashback_query.min_seconds = 1;
  conf->replica_flashback_query.max_seconds = 2;
  struct Case {
    std::string serverText;
    bool tolerated;
  };
  const std::vector<Case> cases = {
      {"The snapshot to find is out of range, please adjust scn history configuration", true},
      {"ORA-01555: Snapshot too old, rollback segment too small", true},
      {"The definition of the table required by the flashback query has changed", true},
      {"Table definition has changed, please retry transaction", true},
      {"snapshot too old", false},  // the texts are matched as written
      {"Lost connection", false},
  };
  using Check = std::function<errors::Error(ReplicaHintWorld&)>;
  const std::vector<std::pair<Check, std::string>> checks = {
      {[](ReplicaHintWorld& f) { return CheckReplicaWithFlashbackQuery(f.ctx, f.replica->Raw(), *f.conf, f.traceId); },
       "[flashback query]GetAccountsWithFlashbackQuery failed: "},
      {[](ReplicaHintWorld& f) {
         return CheckReplicaWithFlashbackQueryAndSessionHint(f.ctx, f.replica->Raw(), *f.conf, *f.sessionHint,
                                                             f.traceId);
       },
       "GetAccountsWithFlashbackQueryAndSessionHint failed: "},
  };
  for (const auto& [check, logged] : checks) {
    for (const Case& c : cases) {
      SCOPED_TRACE(logged + " / " + c.serverText);
      ReplicaHintWorld f;
      auto clock = std::make_shared<testsupport::ManualClock>();
      f.ctx = WithClock(f.ctx, clock);
      f.replicaServer->OnPrefix(f.Hint() + kFlashbackRead, FakeResult::ServerError(1105, c.serverText));
      const errors::Error err = clock->Drive([&] { return check(f); });
      auto entries = f.log.Entries();
      if (c.tolerated) {
        // An expected refusal is counted and noted at debug level, without a stack trace, and the
        // round pauses so that the plugin does not spin.
        EXPECT_FALSE(err);
        EXPECT_EQ(clock->Now() - testsupport::ManualClock::kStart, kRefusedMomentPause);
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].level, "DEBUG");
        EXPECT_EQ(entries[0].message, "Flashback moment refused.");
        EXPECT_TRUE(entries[0].traceLines.empty());
      } else {
        // The round passes; the runner counts the failed read, logs it and backs off.
        EXPECT_TRUE(IsReadFailure(err)) << err.Message();
        EXPECT_TRUE(err.Message().starts_with(logged)) << err.Message();
        EXPECT_NE(err.Message().find(c.serverText), std::string::npos);
        EXPECT_TRUE(entries.empty());
      }
      f.ExpectNothingInUse();
    }
  }
}

TEST_F(ReplicaHint, RoundsDropReadFailuresUnderIgnoreReadErrorWithTheirOwnWords) {
  conf->replica_flashback_query.min_seconds = 1;
  conf->replica_flashback_query.max_seconds = 2;
  // Every read of every check comes back one account short.
  primary->OnPrefix(Hint(), AccountRows({{0, 10, 1}, {1, 10, 1}}));
  replicaServer->OnPrefix(Hint(), AccountRows({{0, 10, 1}}));

  const Services services = Base();
  auto flashback = Make("replica_flash_back");
  // Its first pause (its own span's far end, 2 s) passed on a manual clock.
  {
    auto clock = std::make_shared<testsupport::ManualClock>();
    const context::Context timed = WithClock(ctx, clock);
    replicaServer->OnPrefix(Hint(), AccountRows({{0, 10, 1}, {1, 10, 1}}));
    EXPECT_FALSE(clock->Drive([&] { return flashback->Round(timed, traceId); }));
  }
  EXPECT_EQ(Make("replica_session_hint")->Name(), "replica_session_hint");
  EXPECT_EQ(flashback->Name(), "replica_flash_back");
  EXPECT_EQ(Make("replica_flashback_session_hint")->Name(), "replica_flashback_session_hint");

  const std::vector<std::pair<RoundFn, std::string>> plugins = {
      {[&](auto& c, auto& id) { return ReplicaSessionHintRound(services, c, id); },
       "[session hint]Check replica consistent failed."},
      {[&](auto& c, auto& id) { return flashback->Round(c, id); }, "[flashback query]Check replica consistent failed."},
      // Its first pause is 20 seconds: the read itself.
      {[&](auto& c, auto& id) { return ReplicaFlashbackSessionHintRead(services, c, id); },
       "[session hint + flashback query]Check replica consistent failed."},
  };
  for (const auto& [round, message] : plugins) {
    SCOPED_TRACE(message);
    replicaServer->OnPrefix(Hint(), AccountRows({{0, 10, 1}}));
    // An inconsistency ends the run whatever the key says.
    for (bool ignore : {false, true}) {
      conf->ignore_read_error = ignore;
      errors::Error err = round(ctx, traceId);
      EXPECT_NE(err.Message().find("result size not match"), std::string::npos) << err.Message();
    }
    // A read that could not be made is dropped, in the plugin's own words.
    replicaServer->OnPrefix(Hint(), FakeResult::ServerError(1146, "Table 'test.accounts' doesn't exist"));
    conf->ignore_read_error = false;
    errors::Error failed = round(ctx, traceId);
    ASSERT_TRUE(IsReadFailure(failed)) << failed.Message();
    conf->ignore_read_error = true;
    auto before = log.Entries().size();
    EXPECT_FALSE(round(ctx, traceId));
    const auto entries = log.Entries();
    EXPECT_TRUE(testsupport::OneErrorLogged(std::span(entries).subspan(before), message, failed.Message()));
  }
}

TEST_F(ReplicaHint, FlashbackFirstRoundPausesUntilEveryMomentItReadsIsInTheRun) {
  conf->replica_flashback_query.min_seconds = 1;
  replicaServer->OnPrefix(Hint(), AccountRows({{0, 10, 1}, {1, 10, 1}}));
  struct Case {
    std::string name;
    int64_t primaryMax, ownMax;
    std::chrono::seconds pause;
  };
  const std::vector<Case> cases = {
      {"the primary check's span, the pause it has always had", 10, 2, std::chrono::seconds(10)},
      {"its own span when that reaches farther back", 1, 30, std::chrono::seconds(30)},
      {"a negative primary span is no pause of its own", -5, 2, std::chrono::seconds(2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock = std::make_shared<testsupport::ManualClock>();
    const context::Context timed = WithClock(ctx, clock);
    conf->flashback_query.max_seconds = c.primaryMax;
    conf->replica_flashback_query.max_seconds = c.ownMax;
    auto plugin = Make("replica_flash_back");
    EXPECT_FALSE(clock->Drive([&] { return plugin->Round(timed, traceId); }));
    EXPECT_EQ(clock->Now() - testsupport::ManualClock::kStart, c.pause);
    EXPECT_FALSE(plugin->Round(timed, traceId)) << "the second round reads at once";
    EXPECT_EQ(clock->Now() - testsupport::ManualClock::kStart, c.pause);
  }
}

}  // namespace
}  // namespace transfer
