#include "pkg/transfer/run/validate.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pkg/transfer/core/config.h"

namespace transfer {
namespace {

template <class S>
void On(S& section) {
  section.enabled = true;
  if constexpr (requires { section.threads; }) section.threads = 1;
}

TEST(Validate, RefusesWhatThePluginsCannotRunWith) {
  struct Case {
    const char* name;
    std::function<void(Config&)> set;
    const char* key;  // nullptr: accepted
  };
  const Case cases[] = {
      {"defaults", [](Config&) {}, nullptr},
      {"one account and a transfer", [](Config& c) { c.row_count = 1; On(c.transfer_simple); }, "row_count"},
      {"negative count and a transfer", [](Config& c) { c.row_count = -5; On(c.transfer_large); }, "row_count"},
      {"one account, no transfer", [](Config& c) { c.row_count = 1; On(c.check_balance); }, nullptr},
      {"negative count and check_version", [](Config& c) { c.row_count = -1; On(c.check_version); }, "row_count"},
      {"empty flashback span", [](Config& c) { On(c.flashback_query); c.flashback_query.min_seconds = 5;
                                               c.flashback_query.max_seconds = 5; }, "flashback_query.max_seconds"},
      {"reversed replica span", [](Config& c) { On(c.replica_flashback_query);
                                                c.replica_flashback_query.max_seconds = -1; },
       "replica_flashback_query.max_seconds"},
      {"span of a disabled section", [](Config& c) { c.flashback_query.max_seconds = 0; }, nullptr},
      // A moment ahead of now: the server would refuse every read (1064), ending the run.
      {"a span reaching into the future", [](Config& c) { On(c.flashback_query); c.flashback_query.min_seconds = -5;
                                                          c.flashback_query.max_seconds = 10; },
       "flashback_query.min_seconds must not be negative"},
      {"a span wholly in the future", [](Config& c) { On(c.replica_flashback_query);
                                                      c.replica_flashback_query.min_seconds = -10;
                                                      c.replica_flashback_query.max_seconds = -2; },
       "replica_flashback_query.min_seconds must not be negative"},
      {"a span from now", [](Config& c) { On(c.flashback_query); c.flashback_query.max_seconds = 3; }, nullptr},
      {"a negative span of a disabled section", [](Config& c) { c.flashback_query.min_seconds = -1; }, nullptr},
      {"read committed", [](Config& c) { c.isolation = "read-committed"; }, nullptr},
      {"serializable", [](Config& c) { c.isolation = "serializable"; }, nullptr},
      {"an isolation level in the server's words", [](Config& c) { c.isolation = "READ-COMMITTED"; },
       "isolation must be \"repeatable-read\", \"read-committed\" or \"serializable\" (got \"READ-COMMITTED\")"},
      {"an isolation level the driver does not set", [](Config& c) { c.isolation = "read-uncommitted"; },
       "isolation must be"},
      {"read committed with a table per partition",
       [](Config& c) { c.isolation = "read-committed"; c.for_mysql = true; c.partitions = 4; },
       "isolation = \"read-committed\" cannot run beside a balance check with partitions"},
      {"read committed, partitions and no check reading them all",
       [](Config& c) { c.isolation = "read-committed"; c.for_mysql = true; c.partitions = 4;
                       c.check_balance.enabled = false; On(c.transfer_simple); }, nullptr},
      {"repeatable read with a table per partition",
       [](Config& c) { c.for_mysql = true; c.partitions = 4; }, nullptr},
      {"negative partitions", [](Config& c) { c.partitions = -2; }, "partitions"},
      {"a table per account", [](Config& c) { c.for_mysql = true; c.partitions = 100; }, nullptr},
      {"more tables than accounts", [](Config& c) { c.for_mysql = true; c.partitions = 101; },
       "partitions must be at most row_count, 100"},
      {"the ceiling", [](Config& c) { c.row_count = 5000; c.partitions = kMaxPartitions; }, nullptr},
      {"above the ceiling", [](Config& c) { c.row_count = 5000; c.partitions = kMaxPartitions + 1; },
       "partitions must be at most 1024"},
      {"2^62 tables", [](Config& c) { c.row_count = int64_t{1} << 31; c.partitions = int64_t{1} << 62; },
       "partitions must be at most 1024"},
      {"nothing enabled", [](Config& c) { c.check_balance.enabled = false; }, "no plugin is enabled"},
      {"a background task alone", [](Config& c) { c.check_balance.enabled = false; On(c.heartbeat); }, nullptr},
      {"enabled without threads", [](Config& c) { On(c.transfer_basic); c.transfer_basic.threads = 0; },
       "transfer_basic.threads"},
      {"negative threads", [](Config& c) { On(c.session_hint); c.session_hint.threads = -3; }, "session_hint.threads"},
      {"threads without bound", [](Config& c) { On(c.transfer_simple); c.transfer_simple.threads = 1'000'000; },
       "transfer_simple.threads"},
      {"threads of a disabled section", [](Config& c) { c.transfer_basic.threads = -1; }, nullptr},
      {"negative read_long interval", [](Config& c) { On(c.read_long); c.read_long.interval = -std::chrono::seconds(1); },
       "read_long.interval"},
      {"negative background interval", [](Config& c) { On(c.run_purge); c.run_purge.interval = -std::chrono::seconds(5); },
       "run_purge.interval"},
      {"negative count, nothing moving", [](Config& c) { c.row_count = -1; }, "row_count"},
      {"more ids than the INT column", [](Config& c) { c.row_count = (int64_t{1} << 31) + 1; }, "row_count"},
      {"every INT id", [](Config& c) { c.row_count = int64_t{1} << 31; c.initial_balance = 1; }, nullptr},
      {"balance beyond the INT column", [](Config& c) { c.initial_balance = int64_t{1} << 31; }, "initial_balance"},
      {"total beyond 64 bits", [](Config& c) { c.row_count = int64_t{1} << 40; c.initial_balance = int64_t{1} << 30; },
       "row_count"},
      {"negative balance within the column", [](Config& c) { c.initial_balance = -5; }, nullptr},
      {"one-phase beside the source of truth", [](Config& c) { c.enable_ssot = true; c.enable_cts = true;
                                                               On(c.transfer_one_phase); },
       "transfer_one_phase"},
      {"one-phase, source of truth unread", [](Config& c) { c.enable_ssot = true; On(c.transfer_one_phase);
                                                            c.check_balance.enabled = false; On(c.check_cdc); },
       nullptr},
      {"two branches beside a check on MySQL", [](Config& c) { c.for_mysql = true; On(c.transfer_two_xa);
                                                               On(c.check_balance); }, "transfer_two_xa"},
      {"two branches beside a check without timestamps, on any server", [](Config& c) { On(c.transfer_two_xa);
                                                                                        On(c.check_balance); },
       "transfer_two_xa"},
      {"two branches beside a copy's whole read", [](Config& c) { c.check_balance.enabled = false;
                                                                  On(c.transfer_two_xa); On(c.check_cdc); },
       "transfer_two_xa"},
      {"two branches with nothing that reads every account", [](Config& c) { c.check_balance.enabled = false;
                                                                             On(c.transfer_two_xa); },
       nullptr},
      {"two branches with timestamps", [](Config& c) { c.for_mysql = true; c.enable_cts = true;
                                                       On(c.transfer_two_xa); On(c.check_balance); },
       nullptr},
      {"plain transfers beside the source of truth", [](Config& c) { c.enable_ssot = true; c.enable_cts = true;
                                                                     On(c.transfer_simple);
                                                                     On(c.read_long); }, "transfer_simple"},
      {"plain transfers, source of truth unread", [](Config& c) { c.enable_ssot = true; On(c.transfer_simple);
                                                                  On(c.check_balance); }, nullptr},
      {"the last share of 128 accounts in 64", [](Config& c) { c.row_count = 128; c.shard = {63, 64};
                                                                 On(c.transfer_simple); },
       nullptr},
      {"a share of one account", [](Config& c) { c.row_count = 65; c.shard = {1, 64}; },
       "share 1/64 holds 1 of the 65 accounts (their ids mod 64 are 1): a share needs at least 2"},
      {"a share of no account", [](Config& c) { c.row_count = 3; c.shard = {3, 4}; }, "share 3/4 holds 0 of the 3"},
      {"a share of two accounts", [](Config& c) { c.row_count = 66; c.shard = {1, 64}; On(c.transfer_simple); },
       nullptr},
      // The other shares' checks read every account, whatever this one runs.
      {"two branches in a share without timestamps", [](Config& c) { c.shard = {0, 2};
                                                                     c.check_balance.enabled = false;
                                                                     On(c.transfer_two_xa); },
       "transfer_two_xa cannot run in a share of the bank without enable_cts"},
      {"two branches in a share with timestamps", [](Config& c) { c.shard = {0, 2}; c.enable_cts = true;
                                                                  On(c.transfer_two_xa); }, nullptr},
      {"snapshot checks in a share", [](Config& c) { c.shard = {1, 3}; c.enable_ssot = true; c.enable_cts = true;
                                                     On(c.read_snapshot); On(c.transfer_basic); }, nullptr},
      // The quiescent check reads with no transfer in flight: two branches never show half done to it.
      {"two branches beside the quiescent check", [](Config& c) { c.check_balance.enabled = false;
                                                                  c.check_quiesced.enabled = true;
                                                                  On(c.transfer_two_xa); }, nullptr},
      {"a negative quiescent interval", [](Config& c) { c.check_quiesced.enabled = true;
                                                        c.check_quiesced.interval = -std::chrono::seconds(1); },
       "check_quiesced.interval must not be negative"},
      {"the servers behind a front", [](Config& c) {
         c.shard_dsns = {"u:p@tcp(127.0.0.2:3306)/test", "u:p@unix(/run/b2.sock)/test"}; }, nullptr},
      {"a shard DSN that does not parse", [](Config& c) { c.shard_dsns = {"u:Zq9pw@tcp(127.0.0.2:3306", "x"}; },
       "shard_dsns[0]: "},
      {"a shard of several addresses", [](Config& c) { c.shard_dsns = {"u:p@tcp(127.0.0.2:1,127.0.0.3:1)/test"}; },
       "shard_dsns[0] names 2 addresses"},
      {"a shard named twice", [](Config& c) {
         c.shard_dsns = {"u:p@tcp(127.0.0.2:3306)/test", "v:q@tcp(127.0.0.2:3306)/other"}; },
       "shard_dsns names 127.0.0.2:3306 twice"},
      {"shards beside a table per partition", [](Config& c) { c.for_mysql = true; c.partitions = 4;
                                                              c.shard_dsns = {"u:p@tcp(127.0.0.2:3306)/test"}; },
       "shard_dsns names the servers behind a sharded front's one table"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config conf;
    conf.row_count = 100;
    conf.initial_balance = 1000;
    On(conf.check_balance);
    c.set(conf);
    errors::Error err = ValidateForRun(conf);
    EXPECT_EQ(err.Message().find("Zq9pw"), std::string::npos) << "a password in the refusal";
    if (c.key == nullptr) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      EXPECT_NE(err.Message().find(c.key), std::string::npos) << err.Message();
    }
  }
  Config layout;
  layout.partitions = -1;
  EXPECT_TRUE(ValidateLayout(layout));
  // prepare is refused before the server is touched, where the values could not be loaded.
  Config prepare;
  prepare.row_count = -4;
  EXPECT_NE(ValidateLayout(prepare).Message().find("row_count"), std::string::npos);
  prepare.row_count = 10;
  prepare.initial_balance = int64_t{1} << 40;
  EXPECT_NE(ValidateLayout(prepare).Message().find("initial_balance"), std::string::npos);
  // prepare makes the whole bank once: by share 0, or without a share.
  prepare.initial_balance = 1000;
  for (const Share share : {Share{}, Share{0, 3}}) EXPECT_FALSE(ValidateForPrepare((prepare.shard = share, prepare)));
  prepare.shard = {1, 3};
  EXPECT_EQ(ValidateForPrepare(prepare).Message(),
            "invalid configuration: prepare makes the whole bank, once: run it with share 0 or without a share (this "
            "is share 1/3)");
}

TEST(Validate, AKeyWithoutEffectIsNamedOnce) {
  Config conf;
  conf.row_count = 100;
  conf.initial_balance = 1000;
  EXPECT_TRUE(KeysWithoutEffect(conf).empty());
  for (const int64_t count : {int64_t{-1}, int64_t{10}, int64_t{1} << 31}) {
    conf.transfer_large.count = count;
    const std::vector<std::string> said = KeysWithoutEffect(conf);
    ASSERT_EQ(said.size(), 1u);
    EXPECT_TRUE(said[0].starts_with(fmt::format("transfer_large.count = {} has no effect", count))) << said[0];
    // A file that names it still runs.
    On(conf.transfer_large);
    EXPECT_FALSE(ValidateForRun(conf)) << count;
  }
}

TEST(Validate, TheIsolationLevelIsSetPerSession) {
  EXPECT_EQ(SessionIsolationStatement("repeatable-read"), "SET SESSION TRANSACTION ISOLATION LEVEL REPEATABLE READ");
  EXPECT_EQ(SessionIsolationStatement("read-committed"), "SET SESSION TRANSACTION ISOLATION LEVEL READ COMMITTED");
  EXPECT_EQ(SessionIsolationStatement("serializable"), "SET SESSION TRANSACTION ISOLATION LEVEL SERIALIZABLE");
}

}  // namespace
}  // namespace transfer
