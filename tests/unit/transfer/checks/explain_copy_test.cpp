// The replica diagnosis: every differing account counted and the first eight named, the transfer of
// the journal behind each (the first one the replica lacks, the one that left a balance it holds
// otherwise, an in-doubt one marked so), and whether the replica had caught up with the primary.
#include "pkg/transfer/checks/explain_copy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/transfer/checks/explain.h"
#include "pkg/transfer/failure/err.h"

namespace transfer {
namespace {

using ::testing::ElementsAre;

CopyEvidence::Pair P(int64_t id, int64_t pb, int64_t pv, int64_t cb, int64_t cv) {
  return {{id, pb, pv}, {id, cb, cv}};
}

// Account 3 went 100 -> 95 (version 1, a/1) -> 90 (version 2, a/2) -> 85 (version 3, a/3); account 7 got
// each 5; account 9 took 4 from 8 in a transfer in doubt.
std::vector<JournalEntry> History() {
  return {{"a/1", 3, 7, 5, 95, 1, 105, 1, false},
          {"a/2", 3, 7, 5, 90, 2, 110, 2, false},
          {"a/3", 3, 7, 5, 85, 3, 115, 3, false},
          {"b/1", 8, 9, 4, 96, 1, 104, 1, true}};
}

TEST(DiagnoseCopy, NamesEachAccountAndTheTransferBehindIt) {
  struct Case {
    const char* name;
    CopyEvidence::Pair pair;
    const char* kind;
    const char* transfer;
    const char* sentence;
  };
  const Case cases[] = {
      {"a version behind", P(3, 90, 2, 95, 1), "copy_behind", "transfer a/2",
       "account 3: the replica holds version 1 (balance 95), the primary version 2 (balance 90); the replica lacks "
       "transfer a/2 (version 2)"},
      {"several versions behind", P(7, 115, 3, 105, 1), "copy_behind", "transfer a/2",
       "account 7: the replica holds version 1 (balance 105), the primary version 3 (balance 115); the replica lacks "
       "transfer a/2 (version 2) and 1 later"},
      {"behind a transfer in doubt", P(9, 104, 1, 100, 0), "copy_behind", "transfer b/1 (in doubt)",
       "account 9: the replica holds version 0 (balance 100), the primary version 1 (balance 104); the replica lacks "
       "transfer b/1 (in doubt) (version 1)"},
      {"older than the journal", P(5, 100, 9, 100, 4), "copy_behind", "",
       "account 5: the replica holds version 4 (balance 100), the primary version 9 (balance 100); the replica lacks "
       "version 5, which no transfer of the journal left and 4 later"},
      {"same version, another balance", P(3, 85, 3, 86, 3), "copy_differs", "transfer a/3",
       "account 3: at version 3 the replica holds balance 86, the primary 85 (transfer a/3 left 85)"},
      {"ahead of the primary", P(3, 90, 2, 85, 3), "copy_ahead", "transfer a/3",
       "account 3: the replica holds version 3 (balance 85), newer than the primary's 2 (balance 90); transfer a/3 "
       "left it"},
  };
  const std::vector<JournalEntry> journal = History();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Diagnosis d = DiagnoseCopy({.differing = {c.pair}, .caughtUp = true, .position = "GTID 0-1-77"}, journal);
    EXPECT_EQ(d.headline,
              "1 account differs between the primary and the replica: " + std::to_string(c.pair.primary.ID));
    ASSERT_EQ(d.findings.size(), 1u);
    EXPECT_EQ(d.findings[0].account, c.pair.primary.ID);
    EXPECT_EQ(d.findings[0].kind, c.kind);
    EXPECT_EQ(d.findings[0].transfer, c.transfer);
    EXPECT_EQ(d.findings[0].sentence, c.sentence);
    EXPECT_EQ(d.lines.front(), c.sentence);
  }
}

TEST(DiagnoseCopy, CountsEveryAccountNamesTheFirstEightAndSaysWhetherTheReplicaHadCaughtUp) {
  CopyEvidence e{.differing = {}, .caughtUp = true, .position = "GTID 0-1-77"};
  for (int64_t id = 0; id < 11; id++) e.differing.push_back(P(id, 100, 1, 100, 0));
  Diagnosis d = DiagnoseCopy(e, History());
  EXPECT_EQ(d.headline, "11 accounts differ between the primary and the replica: 0, 1, 2, 3, 4, 5, 6, 7 and 3 more");
  EXPECT_EQ(d.findings.size(), 8u);
  EXPECT_EQ(d.lines.back(), "the replica had caught up to GTID 0-1-77 and was still behind: a skipped transaction");

  e.differing.resize(2);
  e.caughtUp = false;
  d = DiagnoseCopy(e, {});
  EXPECT_EQ(d.headline, "2 accounts differ between the primary and the replica: 0 and 1");
  EXPECT_THAT(d.lines,
              ElementsAre(::testing::_, ::testing::_, "no journal of this run's transfers was kept, so none is named",
                          "not caught up: the replica was read at whatever moment it had reached, so an "
                          "account behind there may only not have been applied yet"));

  // Caught up, and only balances differ: no skipped transaction is claimed.
  d = DiagnoseCopy({.differing = {P(3, 85, 3, 86, 3)}, .caughtUp = true, .position = "GTID 0-1-77"}, History());
  EXPECT_EQ(d.lines.back(), "the replica had caught up to GTID 0-1-77");
}

// What the whole read says beside the accounts: the replica's total and the work it lacks, and a
// replica that is behind with a broken total lost more than one skipped transaction.
TEST(DiagnoseCopy, GivesTheCopysTotalAndTheTransfersItLacks) {
  CopyEvidence e{.differing = {P(3, 85, 3, 86, 2)},
                 .caughtUp = true,
                 .position = "GTID 0-1-77 (binlog.000002:4711 on the primary)",
                 .primaryTotal = 10'000'000,
                 .copyTotal = 9'999'979,
                 .versionsBehind = 741};
  Diagnosis d = DiagnoseCopy(e, History());
  EXPECT_THAT(d.lines, ::testing::Contains("the replica's accounts add up to 9999979 (-21 against the primary's "
                                           "10000000); it lacks 741 versions, the work of at least 371 transfers"));
  EXPECT_EQ(d.lines.back(),
            "the replica had caught up to GTID 0-1-77 (binlog.000002:4711 on the primary) and was still behind: it "
            "lost applied work, or applied part of a transaction");

  // A whole total: a transaction skipped whole.
  e.copyTotal = e.primaryTotal;
  e.versionsBehind = 2;
  d = DiagnoseCopy(e, History());
  EXPECT_THAT(d.lines, ::testing::Contains("the replica's accounts add up to 10000000 (+0 against the primary's "
                                           "10000000); it lacks 2 versions, the work of at least 1 transfer"));
  EXPECT_NE(d.lines.back().find("a skipped transaction"), std::string::npos);
}

TEST(ExplainCopy, TheEvidenceRidesOnTheReportAndTheJournalNamesTheTransfers) {
  const errors::Error report =
      NewAnomaly("[replica]Inconsistency Detected: slave version is earlier than master (id = 3, ...)",
                 Anomaly("stale_copy", {3}, "the replica served account 3 at version 1"));
  const errors::Error err = WithCopyEvidence(
      errors::Wrap(report, "check"), {.differing = {P(3, 90, 2, 95, 1)}, .caughtUp = true, .position = "GTID 0-1-77"});
  EXPECT_EQ(err.Message(), "check: " + report.Message()) << "the report's text is unchanged";
  EXPECT_TRUE(IsInconsistency(err));

  TraceBook book;
  const uint16_t a = book.Add("aaaa0000000000000001");
  Journal journal(16);
  journal.Add({TraceBook::Tag(a, 2), 3, 7, 5, 90, 2, 110, 2});
  const std::optional<Diagnosis> d = Explain(err, &journal, book);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->headline, "1 account differs between the primary and the replica: 3");
  ASSERT_EQ(d->findings.size(), 1u);
  EXPECT_EQ(d->findings[0].transfer, "transfer aaaa0000000000000001/2");

  // A report without the evidence is explained as before.
  const std::optional<Diagnosis> plain = Explain(report, &journal, book);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->headline, "the replica served account 3 at version 1");
}

}  // namespace
}  // namespace transfer
