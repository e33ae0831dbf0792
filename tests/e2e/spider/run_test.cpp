// The driver through a Spider front over three InnoDB backends (scripts/spider.sh), without faults:
// prepare makes the front's table from the bed's create_table_suffix and loads the accounts through
// it; the quiescent check proves every kind of transfer atomic at repeatable-read, where a balance
// check beside the transfers sees them torn (the front gives no snapshot across shards), and
// balance checks at serializable pass. Each run leaves every backend with its own accounts, the
// whole total between them and no branch prepared.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <string>

#include "tests/e2e/spider/bed.h"
#include "tests/e2e/support/config_text.h"
#include "tests/e2e/support/output.h"
#include "tests/e2e/support/process.h"
#include "tests/e2e/support/transfer_run.h"

using namespace std::chrono_literals;

namespace {

using e2e::Tail;
using spider::Bed;
using spider::kAccounts;
using spider::kBackends;
using spider::kBalance;

// Each backend holds exactly the ids that map to it, none prepared, and the money between them adds
// up; every transfer moved two rows, across backends or within one.
void ExpectWhole(const Bed& bed) {
  const e2e::Outcome out = bed.Script("sums");
  ASSERT_EQ(out.status, 0) << out.out << out.err;
  std::cout << out.out << std::flush;
  const spider::Sums sums = spider::ParseSums(out.out);
  ASSERT_TRUE(sums.read) << out.out;
  for (const auto& [k, s] : sums.backends) {
    EXPECT_EQ(s.rows, kAccounts / kBackends + (k <= kAccounts % kBackends ? 1 : 0)) << "backend " << k;
    EXPECT_EQ(s.prepared, 0) << "backend " << k << "\n" << out.out;
    EXPECT_GT(s.version, 0) << "no transfer reached backend " << k;
  }
  EXPECT_EQ(sums.balance, kAccounts * kBalance) << out.out;
  EXPECT_EQ(sums.version % 2, 0) << out.out;
}

struct Prepared {
  std::string config;
  bool ok = false;
};

// The config written and the bank prepared through the front.
// `more`: sections of a shape of their own, after the others.
Prepared Prepare(const Bed& bed, const std::string& settings, const std::vector<e2e::Section>& sections,
                 const std::string& more = "") {
  Prepared p;
  const std::string lines = bed.ConfigLines();
  EXPECT_NE(lines.find("shard_dsns"), std::string::npos) << bed.Script("config").err;
  p.config = e2e::WriteTempFile("spider.toml",
                                e2e::MySqlBank(kAccounts) + settings + lines + e2e::Sections(sections) + more);
  const e2e::Outcome prepared = e2e::RunTransfer("prepare", p.config, {bed.DSN()}, 120s, SIGTERM);
  EXPECT_EQ(prepared.status, 0) << Tail(prepared.out) << Tail(prepared.err);
  EXPECT_NE(prepared.out.find("ENGINE=SPIDER"), std::string::npos) << prepared.out;
  p.ok = prepared.status == 0;
  return p;
}

void ExpectPassed(const e2e::Outcome& run) {
  EXPECT_FALSE(run.timedOut) << Tail(run.err);
  EXPECT_EQ(run.status, 0) << Tail(run.err);
  EXPECT_NE(spider::VerdictLine(run.err).find("Test passed"), std::string::npos) << Tail(run.err);
  // Every shard answered at the end and the driver found them whole.
  EXPECT_NE(run.err.find("Shards in all: rows " + std::to_string(kAccounts) + ", balance " +
                         std::to_string(kAccounts * kBalance) + ","),
            std::string::npos)
      << Tail(run.err);
}

// Every kind of transfer at repeatable-read, proven by reads with no transfer in flight: a read at
// a moment when each shard holds every transfer whole or not at all.
TEST(Spider, EveryTransferKindPassesTheQuiescentCheckAtRepeatableRead) {
  // transfer_optimistic reads without a lock and writes what it computed: without
  // innodb_snapshot_isolation the backends let two of them overwrite each other (a lost update, as
  // on one server); with it the second is refused.
  Bed bed("on", "on");
  ASSERT_TRUE(bed.Started()) << bed.Log();
  const std::vector<std::string> kinds = {"transfer_basic",  "transfer_one_phase",  "transfer_two_xa",
                                          "transfer_simple", "transfer_optimistic", "transfer_large"};
  std::vector<e2e::Section> sections;
  for (const std::string& k : kinds) sections.emplace_back(k, 1);
  const Prepared p =
      Prepare(bed, "duration = \"60s\"\n", sections, "\n[check_quiesced]\nenabled = true\ninterval = \"5s\"\n");
  ASSERT_TRUE(p.ok);

  const e2e::Outcome run = e2e::RunTransfer("run", p.config, {bed.DSN()}, 180s, SIGTERM);
  std::cout << e2e::Grep(run.err, "Summary ") << std::flush;
  ExpectPassed(run);
  std::map<std::string, int> rates = e2e::NonZeroRates(run.err);
  for (const std::string& k : kinds) {
    // transfer_large runs more instances of transfer_basic, under its name.
    if (k == "transfer_large") continue;
    EXPECT_GE(rates[k], 4) << k << "\n" << Tail(run.err);
  }
  // A read every 5 s, each with the transfers held back.
  EXPECT_NE(run.err.find("Summary check_quiesced: rounds"), std::string::npos) << Tail(run.err);
  EXPECT_NE(run.err.find(", held the transfers 1"), std::string::npos) << e2e::Grep(run.err, "Summary check_quiesced");
  ExpectWhole(bed);
}

// A read beside the transfers sees each shard at a moment of its own: the check fails on a torn
// transfer and the driver says why, while the backends hold the bank whole.
TEST(Spider, BalanceChecksAtRepeatableReadSeeTornTransfersAndSayWhy) {
  Bed bed;
  ASSERT_TRUE(bed.Started()) << bed.Log();
  const Prepared p = Prepare(bed, "duration = \"30s\"\n", {{"check_balance", 2}, {"transfer_simple", 4}});
  ASSERT_TRUE(p.ok);

  const e2e::Outcome run = e2e::RunTransfer("run", p.config, {bed.DSN()}, 120s, SIGTERM);
  std::cout << e2e::Grep(run.err, "Verdict: ") << std::flush;
  EXPECT_FALSE(run.timedOut) << Tail(run.err);
  EXPECT_EQ(run.status, 1) << Tail(run.err);
  const std::string last = spider::VerdictLine(run.err);
  EXPECT_NE(last.find("Test failed."), std::string::npos) << Tail(run.err);
  // The read was torn, nothing was lost: neither the shards' verdict nor a loss.
  EXPECT_EQ(last.find("[atomicity]"), std::string::npos) << last;
  EXPECT_EQ(last.find("[lost commit]"), std::string::npos) << last;
  // The account listing follows the verdict: what failed shows in the diagnosis above it.
  const std::string diagnosis = run.err.substr(std::min(run.err.find("Diagnosis: "), run.err.size()), 4000);
  EXPECT_NE(run.err.find("the front gives no snapshot across shards"), std::string::npos) << diagnosis;
  // Each account's shard when the journal names the torn transfer; one whose commit had not yet
  // returned is in no journal, and the diagnosis says that instead.
  if (run.err.find("the read went through a sharded front") == std::string::npos) {
    EXPECT_NE(e2e::Grep(run.err, "  account ").find(" on shard "), std::string::npos) << diagnosis;
  }
  ExpectWhole(bed);
}

// At serializable the backends hold a read's shared locks until it ends: balance checks beside every
// kind of transfer that may run beside them see each whole, for a minute.
TEST(Spider, BalanceChecksAtSerializableThroughTheFrontPass) {
  Bed bed;
  ASSERT_TRUE(bed.Started()) << bed.Log();
  // transfer_two_xa commits its two branches one after the other, which no check beside it may see.
  // transfer_optimistic is left out: at serializable its plain read takes a shared lock on each of
  // its two accounts and its write then waits to make one exclusive, behind a check's shared lock
  // on one shard while that check waits on another shard: a cycle across backends that neither
  // sees, which only the lock wait timeout (50 s) ends.
  const std::vector<std::string> kinds = {"transfer_basic", "transfer_one_phase", "transfer_simple"};
  std::vector<e2e::Section> sections = {{"check_balance", 2}};
  for (const std::string& k : kinds) sections.emplace_back(k, 1);
  const Prepared p = Prepare(bed, "isolation = \"serializable\"\nduration = \"60s\"\n", sections);
  ASSERT_TRUE(p.ok);

  const e2e::Outcome run = e2e::RunTransfer("run", p.config, {bed.DSN()}, 180s, SIGTERM);
  std::cout << e2e::Grep(run.err, "Summary ") << std::flush;
  ExpectPassed(run);
  std::map<std::string, int> rates = e2e::NonZeroRates(run.err);
  EXPECT_GE(rates["check_balance"], 4) << Tail(run.err);
  for (const std::string& k : kinds) EXPECT_GE(rates[k], 4) << k << "\n" << Tail(run.err);
  ExpectWhole(bed);
}

}  // namespace
