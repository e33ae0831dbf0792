// The run assembly against scripted servers: which instances exist, in which order, and how
// start-up fails.
#include "pkg/transfer/run/assembly.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>

#include "pkg/log/log.h"
#include "pkg/logutils/ctx.h"
#include "pkg/mysql/errors.h"
#include "pkg/transfer/core/acked.h"
#include "pkg/transfer/core/clock.h"
#include "pkg/transfer/core/config.h"
#include "pkg/transfer/replica/copy_watch.h"
#include "tests/support/log_capture.h"
#include "tests/support/manual_clock.h"
#include "tests/support/mysql/fake.h"

using namespace std::chrono_literals;

namespace transfer {
namespace {

using mysql::FakeResult;

struct Assembly : ::testing::Test {
  std::shared_ptr<mysql::FakeServer> primary = mysql::FakeServer::New();
  std::shared_ptr<mysql::FakeServer> replica = mysql::FakeServer::New();
  std::vector<std::string> opened;
  Config conf;

  Assembly() {
    conf.row_count = 3;
    conf.initial_balance = 10;
    primary->OnPrefix("SELECT id, balance, version FROM accounts",
                      FakeResult::Rows({"id", "balance", "version"}, {{"2", "10", "0"}, {"0", "10", "0"}, {"1", "10", "0"}}));
    // A replica or downstream copy that has applied the load, as start-up waits for.
    replica->OnPrefix("SELECT id, balance, version FROM accounts",
                      FakeResult::Rows({"id", "balance", "version"}, {{"0", "10", "0"}, {"1", "10", "0"}, {"2", "10", "0"}}));
  }

  errors::Result<RunAssembly> Assemble(const std::string& replicaFlag = "", context::Context ctx = {}) {
    return AssembleRun(ctx, std::make_shared<const Config>(conf), primary->NewPool(), NewTSO(),
                       replicaFlag, [this](std::string_view dsn) -> errors::Result<std::shared_ptr<mysql::Pool>> {
                         opened.emplace_back(dsn);
                         if (dsn.empty()) return errors::Fail(errors::New("invalid DSN: missing the slash"));
                         return replica->NewPool();
                       });
  }

  static std::vector<std::string> Names(const RunAssembly& a) {
    std::vector<std::string> out;
    for (auto& p : a.app->Plugins()) out.emplace_back(p->Name());
    return out;
  }
};

TEST_F(Assembly, NothingEnabledRegistersNothing) {
  auto a = Assemble();
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_TRUE(a->app->Plugins().empty());
  EXPECT_TRUE(a->metrics->Totals().empty());
  EXPECT_TRUE(opened.empty());
  for (auto& t : primary->Texts()) EXPECT_NE(t.find("SELECT id, balance, version FROM accounts"), std::string::npos) << t;
}

TEST_F(Assembly, EveryRowInCatalogueOrder) {
  for (BasePluginConfig* s : std::initializer_list<BasePluginConfig*>{
           &conf.check_balance, &conf.read_snapshot, &conf.read_too_old_snapshot, &conf.read_long, &conf.transfer_basic,
           &conf.transfer_one_phase, &conf.transfer_two_xa, &conf.transfer_simple, &conf.transfer_optimistic,
           &conf.transfer_large,
           &conf.replica_read, &conf.check_version, &conf.session_hint, &conf.flashback_query,
           &conf.replica_session_hint, &conf.replica_flashback_query, &conf.check_cdc}) {
    s->enabled = true;
    s->threads = 1;
  }
  for (BackgroundTaskConfig* b : {&conf.run_evict, &conf.run_purge, &conf.show_status, &conf.heartbeat}) b->enabled = true;
  conf.enable_ssot = true;
  conf.replica_read.replica_dsn = "r:pw@tcp(127.0.0.1:1)/db";
  conf.check_cdc.downstream_dsn = "d:pw@tcp(127.0.0.1:2)/db";
  primary->On("show topology from accounts",
              FakeResult::Rows({"id", "group", "table", "partition"}, {{"1", "g", "accounts", "p"}}));
  auto a = Assemble();
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(Names(*a), (std::vector<std::string>{
                           "check_balance", "session_hint", "flashback_query", "flashback_session_hint",
                           "read_snapshot", "read_too_old_snapshot", "read_long", "transfer_basic",
                           "transfer_one_phase", "transfer_two_xa", "transfer_basic", "transfer_simple",
                           "transfer_optimistic",
                           "replica_read", "replica_session_hint", "replica_flash_back",
                           "replica_flashback_session_hint", "check_version", "check_cdc", "run_evict",
                           "run_purge", "show_status", "heartbeat", "ssot_gc"}));
  EXPECT_EQ(opened, (std::vector<std::string>{"r:pw@tcp(127.0.0.1:1)/db", "d:pw@tcp(127.0.0.1:2)/db"}));
  EXPECT_EQ(a->pools.size(), 2u);
}

// The source of truth holds the accounts only where something records in it or asks it: every
// transfer kind that records gets through a round, and without enable_ssot the others leave it empty.
TEST_F(Assembly, TheSourceOfTruthHoldsTheAccountsWhereATransferRecordsOrACheckAsks) {
  primary->OnPrefix("XA PREPARE", FakeResult::Ok());
  // Two branches read the source under its lock, and the destination back after its update.
  primary->SetHandler([](const mysql::FakeStatement& st) -> std::optional<FakeResult> {
    if (!st.text.starts_with("SELECT balance, version FROM accounts")) return std::nullopt;
    const bool locking = st.text.ends_with("FOR UPDATE");
    return FakeResult::Rows({"balance", "version"}, {{locking ? "10" : "11", locking ? "0" : "1"}});
  });
  struct Case {
    std::string name;
    BasePluginConfig Config::*section;
    bool enableSsot;
    uint64_t entries;
  };
  const Case cases[] = {
      {"transfer_simple", &Config::transfer_simple, false, 0},
      {"transfer_optimistic", &Config::transfer_optimistic, false, 0},
      {"transfer_two_xa", &Config::transfer_two_xa, false, 0},
      {"transfer_basic", &Config::transfer_basic, false, 3},
      {"transfer_one_phase", &Config::transfer_one_phase, false, 3},
      {"transfer_two_xa with enable_ssot", &Config::transfer_two_xa, true, 3},
      {"check_balance with enable_ssot", &Config::check_balance, true, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    conf = Config{};
    conf.row_count = 3;
    conf.initial_balance = 10;
    conf.enable_ssot = c.enableSsot;
    (conf.*c.section).enabled = true;
    (conf.*c.section).threads = 1;
    auto a = Assemble();
    ASSERT_TRUE(a) << a.error().Message();
    EXPECT_EQ(a->sourceTruth->Entries(), c.entries);
    for (auto& p : a->app->Plugins()) {
      if (!p->MovesMoney()) continue;
      {  // one round: the scripted rows never change, so a second would find a lost commit
        const errors::Error err = p->Round({}, "t");
        EXPECT_FALSE(err) << p->Name() << ": " << err.Message();
      }
    }
  }
}

TEST_F(Assembly, XaTransfersAreRefusedOnAGaleraCluster) {
  const auto wsrep = [](const char* value) {
    return FakeResult::Rows({"Variable_name", "Value"}, {{"wsrep_on", value}});
  };
  struct Case {
    std::string name;
    std::optional<FakeResult> answer;
    bool xa;
    bool refused;
  };
  const Case cases[] = {
      {"galera, xa", wsrep("ON"), true, true},
      {"galera, plain transfers only", wsrep("ON"), false, false},
      {"mariadb without galera", wsrep("OFF"), true, false},
      {"a server without the variable", FakeResult::Rows({"Variable_name", "Value"}, {}), true, false},
      {"a server that refuses to say", FakeResult::ServerError(1227, "denied"), true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    conf.transfer_two_xa = {c.xa, 1};
    conf.transfer_simple = {true, 1};
    if (c.answer) {
      primary->On("SHOW GLOBAL VARIABLES LIKE 'wsrep_on'", *c.answer);
    }
    auto a = Assemble();
    EXPECT_EQ(!a.has_value(), c.refused);
    if (!a) {
      EXPECT_EQ(a.error().Message().find("[transfer_two_xa] runs XA transactions, which a Galera cluster refuses"), 0u)
          << a.error().Message();
    }
  }
}

TEST_F(Assembly, AVersionCheckOnPlainMysqlNeedsThePrimarysBinaryLogPositions) {
  const auto position = [](const char* file) {
    return FakeResult::Rows({"Variable_name", "Value"},
                            {{"Binlog_snapshot_file", file}, {"Binlog_snapshot_position", "4"}});
  };
  const struct {
    std::string name;
    bool forMysql;
    FakeResult answer;
    bool refused;
  } cases[] = {
      {"a primary with its binary log", true, position("binlog.000001"), false},
      {"a primary without one", true, position(""), true},
      {"a server that is not plain MySQL routes by hint", false, position(""), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    conf.check_version = {};
    conf.check_version.enabled = true;
    conf.check_version.threads = 1;
    conf.for_mysql = c.forMysql;
    primary->On("SHOW SESSION STATUS LIKE 'binlog_snapshot_%'", c.answer);
    primary->On("SELECT BINLOG_GTID_POS('binlog.000001', 4)", FakeResult::Rows({"p"}, {{"0-1-9"}}));
    auto a = Assemble("replica");
    EXPECT_EQ(!a.has_value(), c.refused);
    if (!a) {
      EXPECT_EQ(a.error().Message().find("[check_version] with for_mysql reads the replica once it has applied the "
                                         "primary's snapshot"),
                0u)
          << a.error().Message();
    }
  }
}

TEST_F(Assembly, TheInstancesOfEachPluginTakeTheNodesInTurn) {
  std::vector<std::shared_ptr<mysql::FakeServer>> servers;
  std::vector<Node> nodes;
  // One bank behind every node: each read finds the rows further on than any before it.
  auto version = std::make_shared<std::atomic<int>>(100);
  for (int i = 1; i <= 3; i++) {
    servers.push_back(mysql::FakeServer::New());
    // Transfers read versions too, for the journal and the record of what was acknowledged.
    servers.back()->SetHandler([version](const mysql::FakeStatement& st) -> std::optional<FakeResult> {
      if (!st.text.starts_with("SELECT id, balance, version FROM accounts WHERE id IN")) return std::nullopt;
      const std::string v = std::to_string(version->fetch_add(10));
      return FakeResult::Rows({"id", "balance", "version"}, {{"0", "10", v}, {"1", "10", v}, {"2", "10", v}});
    });
    servers.back()->OnPrefix("SELECT id, balance, version FROM accounts",
                             FakeResult::Rows({"id", "balance", "version"}, {{"0", "10", "0"}, {"1", "10", "0"}, {"2", "10", "0"}}));
    nodes.push_back({"127.0.0.1:" + std::to_string(3300 + i), servers.back()->NewPool()});
  }
  conf.transfer_simple = {true, 5};
  conf.check_balance = {true, 1};
  auto a = AssembleRun({}, std::make_shared<const Config>(conf), primary->NewPool(), NewTSO(), "",
                       [](std::string_view) { return errors::Result<std::shared_ptr<mysql::Pool>>(); }, nodes);
  ASSERT_TRUE(a) << a.error().Message();
  for (const auto& plugin : a->app->Plugins()) {
    if (plugin->Name() == "transfer_simple") {
      const errors::Error err = plugin->Round({}, "t");
      EXPECT_FALSE(err) << err.Message();
    }
  }
  // Instances 0 and 3 on the first node, 1 and 4 on the second, 2 on the third; start-up read the
  // primary pool alone.
  std::vector<size_t> begins;
  for (const auto& srv : servers) {
    const auto texts = srv->Texts();
    begins.push_back(std::count(texts.begin(), texts.end(), "BEGIN"));
  }
  EXPECT_EQ(begins, (std::vector<size_t>{2, 2, 1}));
  const auto totals = a->app->NodeTotals();
  ASSERT_EQ(totals.size(), 3u);
  EXPECT_TRUE(totals.contains("127.0.0.1:3301"));
  for (const auto& t : primary->Texts()) EXPECT_EQ(t.find("BEGIN"), std::string::npos);
}

TEST_F(Assembly, StartUpWaitsForEveryNodeToHoldTheWholeBank) {
  auto late = mysql::FakeServer::New();
  // The second node has applied one row of the load at its first read, all of it at its second.
  auto reads = std::make_shared<std::atomic<int>>(0);
  late->SetHandler([reads](const mysql::FakeStatement& s) -> std::optional<FakeResult> {
    if (!s.text.starts_with("SELECT id, balance, version FROM accounts")) return std::nullopt;
    if (reads->fetch_add(1) <= 0) return FakeResult::Rows({"id", "balance", "version"}, {{"0", "10", "0"}});
    return FakeResult::Rows({"id", "balance", "version"}, {{"0", "10", "0"}, {"1", "10", "0"}, {"2", "10", "0"}});
  });
  conf.check_balance = {true, 2};
  std::vector<Node> nodes = {{"n1", primary->NewPool()}, {"n2", late->NewPool()}};
  auto open = [](std::string_view) { return errors::Result<std::shared_ptr<mysql::Pool>>(); };
  // The waits between reads pass on a clock the test moves, as soon as the start sleeps.
  auto clock = std::make_shared<testsupport::ManualClock>();
  auto assemble = [&](const context::Context& ctx, NodeLoadWait wait) {
    return clock->Drive([&] {
      return AssembleRun(WithClock(ctx, clock), std::make_shared<const Config>(conf), primary->NewPool(), NewTSO(), "",
                         open, nodes, wait);
    });
  };
  auto a = assemble({}, {.limit = 5s});
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(reads->load(), 2);

  // A node that never gets there ends the start, naming it.
  reads->store(-1000000);
  // Meanwhile, the wait names the node it waits for, now and then: a node that is down is otherwise
  // a minute of silence before its error.
  testsupport::LogCapture log;
  const context::Context logged = logutils::WithLogger(context::Context(), log.Logger());
  const auto started = clock->Now();
  auto stuck = assemble(logged, {.limit = 1400ms, .note = 500ms});
  // Reads every 250 ms: the last at 1500 ms, past the limit.
  EXPECT_EQ(clock->Now() - started, 1500ms);
  ASSERT_FALSE(stuck);
  EXPECT_EQ(stuck.error().Message().find("node n2 did not hold the whole bank within 1s of the start: the account "
                                         "tables hold 1 accounts"),
            0u)
      << stuck.error().Message();
  const std::vector<std::string> notes = log.Matching("Waiting for a node to hold the whole bank.");
  // At 500 and 1000 ms.
  ASSERT_EQ(notes.size(), 2u) << testing::PrintToString(log.Lines());
  EXPECT_NE(notes[0].find("\"node\": \"n2\", \"waited_s\": 0, \"limit_s\": 1, \"error\": \"the account tables hold 1 "
                          "accounts"),
            std::string::npos)
      << notes[0];
  EXPECT_NE(notes[1].find("\"waited_s\": 1,"), std::string::npos) << notes[1];
}

TEST_F(Assembly, StartUpWaitsForEveryNodeToReachTheVersionsItRead) {
  // The first node holds versions 5, 0 and 3; the second, a node desynced from the cluster, serves
  // a whole bank of an older state (versions 0) until its third read.
  primary->OnPrefix("SELECT id, balance, version FROM accounts",
                    FakeResult::Rows({"id", "balance", "version"}, {{"0", "12", "5"}, {"1", "10", "0"}, {"2", "8", "3"}}));
  auto old = mysql::FakeServer::New();
  auto reads = std::make_shared<std::atomic<int>>(0);
  old->SetHandler([reads](const mysql::FakeStatement& s) -> std::optional<FakeResult> {
    if (!s.text.starts_with("SELECT id, balance, version FROM accounts")) return std::nullopt;
    if (reads->fetch_add(1) < 2) {
      return FakeResult::Rows({"id", "balance", "version"}, {{"0", "10", "0"}, {"1", "10", "0"}, {"2", "10", "0"}});
    }
    return FakeResult::Rows({"id", "balance", "version"}, {{"0", "12", "5"}, {"1", "10", "0"}, {"2", "8", "4"}});
  });
  conf.check_balance = {true, 2};
  std::vector<Node> nodes = {{"n1", primary->NewPool()}, {"n3", old->NewPool()}};
  auto open = [](std::string_view) { return errors::Result<std::shared_ptr<mysql::Pool>>(); };
  auto clock = std::make_shared<testsupport::ManualClock>();
  auto assemble = [&](NodeLoadWait wait) {
    return clock->Drive([&] {
      return AssembleRun(WithClock(context::Context(), clock), std::make_shared<const Config>(conf),
                         primary->NewPool(), NewTSO(), "", open, nodes, wait);
    });
  };
  auto a = assemble({.limit = 5s});
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(reads->load(), 3);

  // A node that never gets there is refused with its figures.
  reads->store(-1000000);
  auto stuck = assemble({.limit = 1s});
  ASSERT_FALSE(stuck);
  EXPECT_EQ(stuck.error().Message(),
            "node n3 did not hold the whole bank within 1s of the start: it serves an older state than the start-up "
            "read: 2 of its 3 accounts are below the versions start-up read (their versions add up to 0 there, 8 in "
            "the start-up read)");
}

TEST_F(Assembly, StartUpGivesACopyAWhileToHoldTheLoadButNeverFailsForIt) {
  conf.replica_read.enabled = conf.check_cdc.enabled = true;
  conf.replica_read.threads = conf.check_cdc.threads = 1;
  conf.check_cdc.downstream_dsn = "d:pw@tcp(127.0.0.1:2)/db";
  auto late = mysql::FakeServer::New();
  // A copy that lacks the tables at its first read and holds the bank at its third.
  auto reads = std::make_shared<std::atomic<int>>(0);
  late->SetHandler([reads](const mysql::FakeStatement& s) -> std::optional<FakeResult> {
    if (!s.text.starts_with("SELECT id, balance, version FROM accounts")) return std::nullopt;
    const int n = reads->fetch_add(1);
    if (n == 0) return FakeResult::ServerError(1146, "Table 'test.accounts' doesn't exist", "42S02");
    if (n == 1) return FakeResult::Rows({"id", "balance", "version"}, {});
    return FakeResult::Rows({"id", "balance", "version"}, {{"0", "10", "0"}, {"1", "10", "0"}, {"2", "10", "0"}});
  });
  auto unreachable = mysql::FakeServer::New();
  unreachable->FailDials(mysql::NewClientError(2003, "Can't connect to server on '127.0.0.1'"));
  std::shared_ptr<mysql::FakeServer> replicaServer = late, downstreamServer = replica;
  auto open = [&](std::string_view dsn) -> errors::Result<std::shared_ptr<mysql::Pool>> {
    return (dsn == conf.check_cdc.downstream_dsn ? downstreamServer : replicaServer)->NewPool();
  };
  auto clock = std::make_shared<testsupport::ManualClock>();
  testsupport::LogCapture log;
  const context::Context ctx = WithClock(logutils::WithLogger(context::Context(), log.Logger()), clock);
  auto assemble = [&] {
    return clock->Drive([&] {
      return AssembleRun(ctx, std::make_shared<const Config>(conf), primary->NewPool(), NewTSO(), "r:pw@tcp(127.0.0.1:1)/db",
                         open, {}, {.copyLimit = 2s});
    });
  };
  auto started = clock->Now();
  ASSERT_TRUE(assemble());
  EXPECT_EQ(reads->load(), 3);
  EXPECT_EQ(clock->Now() - started, 500ms);
  EXPECT_TRUE(log.Matching("A copy does not hold the whole bank at the start; its checks judge it as it is.").empty());

  // One that never holds it is waited for up to the limit, named, and left to its checks.
  reads->store(1);
  late->SetHandler([](const mysql::FakeStatement& s) -> std::optional<FakeResult> {
    if (!s.text.starts_with("SELECT id, balance, version FROM accounts")) return std::nullopt;
    return FakeResult::Rows({"id", "balance", "version"}, {{"0", "10", "0"}});
  });
  started = clock->Now();
  ASSERT_TRUE(assemble());
  EXPECT_EQ(clock->Now() - started, 2000ms);
  const auto warned = log.Matching("A copy does not hold the whole bank at the start; its checks judge it as it is.");
  ASSERT_EQ(warned.size(), 1u) << testing::PrintToString(log.Lines());
  EXPECT_NE(warned[0].find("\"copy\": \"replica\""), std::string::npos) << warned[0];

  // One that cannot be reached is not waited for: its checks count it as unavailable.
  replicaServer = unreachable;
  started = clock->Now();
  ASSERT_TRUE(assemble());
  EXPECT_EQ(clock->Now() - started, 0ms);
  EXPECT_EQ(log.Matching("A copy does not hold the whole bank at the start; its checks judge it as it is.").size(), 1u);
}

TEST_F(Assembly, InstanceCounts) {
  conf.transfer_basic = {true, 3};
  conf.transfer_large.enabled = true;
  conf.transfer_large.threads = 2;
  conf.transfer_large.count = 99;
  conf.flashback_query.enabled = true;
  conf.flashback_query.threads = 1;
  conf.check_balance = {true, 0};
  conf.read_snapshot = {true, -2};
  conf.enable_ssot = true;
  auto a = Assemble();
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(Names(*a), (std::vector<std::string>{"flashback_query", "transfer_basic", "transfer_basic", "transfer_basic",
                                                 "transfer_basic", "transfer_basic", "ssot_gc"}));
  EXPECT_EQ(a->metrics->Totals().size(), 3u);
  // No session-hint check: no partition discovery.
  for (auto& t : primary->Texts()) EXPECT_EQ(t.find("topology"), std::string::npos);
}

TEST_F(Assembly, ReplicaPoolChoiceAndFailures) {
  // Each replica section's own replica_dsn is read (it used to be echoed and ignored).
  conf.check_version.enabled = true;
  conf.check_version.threads = 1;
  conf.check_version.replica_dsn = "only:here@tcp(127.0.0.1:3)/db";
  ASSERT_TRUE(Assemble());
  EXPECT_EQ(opened, std::vector<std::string>{"only:here@tcp(127.0.0.1:3)/db"});

  // The same replica named twice is one; two different ones are refused, masked.
  conf.replica_session_hint.enabled = true;
  conf.replica_session_hint.threads = 0;
  conf.replica_session_hint.replica_dsn = "only:here@tcp(127.0.0.1:3)/db";
  conf.replica_flashback_query.replica_dsn = "other:pw@tcp(127.0.0.1:9)/db";  // not enabled: not read
  opened.clear();
  ASSERT_TRUE(Assemble());
  EXPECT_EQ(opened, std::vector<std::string>{"only:here@tcp(127.0.0.1:3)/db"});
  conf.replica_flashback_query.enabled = true;
  auto two = Assemble();
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().Message(),
            "invalid configuration: [check_version] and [replica_flashback_query] name different replica_dsn "
            "(only:****@tcp(127.0.0.1:3)/db and other:****@tcp(127.0.0.1:9)/db): the replica checks read one "
            "replica; name it once, or with -replica-dsn");
  conf.replica_flashback_query = {};
  conf.replica_session_hint = {};

  conf.check_version.replica_dsn = "";
  auto missing = Assemble();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "missing replica dsn (-replica-dsn='...')");
  EXPECT_EQ(errors::As<FailedStep>(missing.error()), nullptr);
  opened.clear();

  // The flag wins over the file; threads 0 still opens the pool.
  conf.check_version.enabled = false;
  conf.replica_read = {};
  conf.replica_read.enabled = true;
  conf.replica_read.replica_dsn = "file:pw@tcp(127.0.0.1:4)/db";
  auto a = Assemble("flag:pw@tcp(127.0.0.1:5)/db");
  ASSERT_TRUE(a);
  EXPECT_EQ(opened, std::vector<std::string>{"flag:pw@tcp(127.0.0.1:5)/db"});
  EXPECT_TRUE(a->app->Plugins().empty());

  // The downstream DSN is taken as written: an empty one is the driver's refusal.
  conf.replica_read.enabled = false;
  conf.check_cdc.enabled = true;
  auto cdc = Assemble();
  ASSERT_FALSE(cdc);
  const FailedStep* entry = errors::As<FailedStep>(cdc.error());
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->message, "Connect to replica DB failed.");
  EXPECT_EQ(cdc.error().Unwrap().Message(), "invalid DSN: missing the slash");
}

// Each pool opened from a DSN names the parameters it ignores, once, and says which pool it is.
TEST_F(Assembly, IgnoredDSNParametersAreNamedOncePerPool) {
  testsupport::LogCapture log;
  conf.replica_read = {};
  conf.replica_read.enabled = true;
  conf.check_cdc.enabled = true;
  conf.check_cdc.downstream_dsn = "d:pw@tcp(127.0.0.1:6)/db?columnsWithAlias=true&timeout=1s";
  auto a = Assemble("r:pw@tcp(127.0.0.1:5)/db?parseTime=true&loc=UTC&parseTime=false",
                    logutils::WithLogger(context::Context(), log.Logger()));
  ASSERT_TRUE(a) << a.error().Message();
  const auto warnings = log.Matching("DSN parameters ignored");
  ASSERT_EQ(warnings.size(), 2u) << testing::PrintToString(log.Lines());
  EXPECT_NE(warnings[0].find(R"("dsn": "replica", "params": "parseTime,loc")"), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[1].find(R"("dsn": "downstream", "params": "columnsWithAlias")"), std::string::npos)
      << warnings[1];
}

TEST_F(Assembly, StartUpReadFailures) {
  conf.session_hint = {true, 1};
  conf.for_mysql = true;
  auto hint = Assemble();
  ASSERT_FALSE(hint);
  EXPECT_TRUE(hint.error().Message().starts_with("session_hint cannot run with for_mysql")) << hint.error().Message();

  primary->OnPrefix("SELECT id, balance, version FROM accounts", FakeResult::ServerError(1146, "no table"));
  auto unread = Assemble();
  ASSERT_FALSE(unread);
  EXPECT_EQ(unread.error().Message(), "failed to query on accounts: Error 1146 (HY000): no table");

  primary->OnPrefix("SELECT id, balance, version FROM accounts",
                    FakeResult::Rows({"id", "balance", "version"}, {{"0", "1", "0"}, {"5", "1", "0"}}));
  auto gap = Assemble();
  ASSERT_FALSE(gap);
  EXPECT_NE(gap.error().Message().find("found id 5 at position 1"), std::string::npos) << gap.error().Message();

  primary->FailDials(errors::New("connection refused"));
  auto down = Assemble();
  ASSERT_FALSE(down);
  EXPECT_NE(down.error().Message().find("connection refused"), std::string::npos);
}

TEST_F(Assembly, TablesThatDoNotHoldTheConfiguredBankAreRefusedBeforeAnyPlugin) {
  conf.check_balance = {true, 1};
  conf.transfer_basic = {true, 1};
  struct Case {
    std::string name;
    int64_t rowCount;
    std::vector<std::vector<std::optional<std::string>>> rows;
    std::string figures;
  };
  for (const Case& c : std::vector<Case>{
           {"empty, as after an unfinished prepare", 3, {},
            "the account tables hold 0 accounts with a total balance of 0, but the configuration implies 3 accounts "
            "of 10 each, a total of 30"},
           {"short", 3, {{"0", "10", "0"}, {"1", "10", "0"}},
            "hold 2 accounts with a total balance of 20, but the configuration implies 3 accounts of 10 each, a total "
            "of 30"},
           {"row_count larger than the table", 5, {{"0", "10", "0"}, {"1", "10", "0"}, {"2", "10", "0"}},
            "hold 3 accounts with a total balance of 30, but the configuration implies 5 accounts of 10 each, a total "
            "of 50"},
           {"a sum off", 3, {{"0", "10", "0"}, {"1", "9", "1"}, {"2", "10", "0"}},
            "hold 3 accounts with a total balance of 29, but the configuration implies 3 accounts of 10 each, a total "
            "of 30"},
       }) {
    SCOPED_TRACE(c.name);
    conf.row_count = c.rowCount;
    primary->OnPrefix("SELECT id, balance, version FROM accounts",
                      FakeResult::Rows({"id", "balance", "version"}, c.rows));
    auto a = Assemble();
    ASSERT_FALSE(a);
    const std::string& message = a.error().Message();
    EXPECT_NE(message.find(c.figures), std::string::npos) << message;
    EXPECT_NE(message.find("prepare did not finish"), std::string::npos) << message;
    EXPECT_NE(message.find("the server lost rows"), std::string::npos) << message;
  }
}

}  // namespace
}  // namespace transfer

namespace transfer {
namespace {

// What outlives a round is built from the context's clock: the record of acknowledgements starts at
// its now, and the copy watches age their answers on it.
TEST_F(Assembly, TheRecordOfAcknowledgementsAndTheCopyWatchesKeepTheContextsTime) {
  conf.replica_read.enabled = true;
  conf.replica_read.threads = 1;
  auto clock = std::make_shared<testsupport::ManualClock>();
  clock->Advance(1h);
  const context::Context ctx = WithClock(context::Context(), clock);
  auto a = Assemble("r:pw@tcp(127.0.0.1:1)/db", ctx);
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(a->acked->Start(), clock->Now());
  ASSERT_NE(a->copies, nullptr);
  replica->On("SHOW SLAVE STATUS",
              FakeResult::Rows({"Slave_IO_Running", "Slave_SQL_Running", "Seconds_Behind_Master",
                                "Relay_Master_Log_File", "Exec_Master_Log_Pos"},
                               {{"Yes", "Yes", "0", "binlog.000001", "4"}}));
  auto copy = replica->NewPool();
  auto source = primary->NewPool();
  ASSERT_FALSE(a->copies->replica.Look(ctx, *copy, *source, "0049f789"));
  clock->Advance(30s);
  EXPECT_EQ(a->copies->replica.LagLine(), "Lag replica: 0s, at binlog.000001:4 (asked 30s ago)");
}

}  // namespace
}  // namespace transfer
