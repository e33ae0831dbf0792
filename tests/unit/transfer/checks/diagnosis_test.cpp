#include "pkg/transfer/checks/diagnosis.h"

#include <gtest/gtest.h>

namespace transfer {
namespace {

// Account 9's record: 100 at first, then four transfers; at ts 25 it holds 90 at version 2.
const std::vector<HistoryEntry> kHistory = {
    {0, 100, 0, -1, 0, ""},    {10, 95, 1, 2, -5, "T1"}, {20, 90, 2, 3, -5, "T2"},
    {30, 80, 3, 4, -10, "T3"}, {40, 85, 4, 5, 5, "T4"},
};
// The same after trimming below ts 20.
const std::vector<HistoryEntry> kTrimmed(kHistory.begin() + 2, kHistory.end());
// A balance that comes back: 95 at versions 1 and 3; at ts 45 it holds 90 at version 4.
const std::vector<HistoryEntry> kRecurring = {
    {0, 100, 0, -1, 0, ""},   {10, 95, 1, 2, -5, "T1"}, {20, 100, 2, 2, 5, "T2"},
    {30, 95, 3, 2, -5, "T3"}, {40, 90, 4, 2, -5, "T4"},
};

bool AnyLineHas(const Diagnosis& d, const std::string& text) {
  for (auto& l : d.lines)
    if (l.find(text) != std::string::npos) return true;
  return false;
}

TEST(Diagnosis, SsotNamesWhatTheServerDid) {
  struct Case {
    std::string name;
    int64_t ts;
    int64_t balance, version;
    const std::vector<HistoryEntry>& history;
    bool newestIncluded;
    std::string kind, transfer, sentence;
  };
  const std::string kUnknown = "it holds a balance no recorded transfer produced";
  const Case cases[] = {
      {"missed one", 25, 95, 1, kHistory, false, "missed", "T2",
       "the snapshot at 25 missed transfer T2 committed at 20 < 25"},
      {"missed several: the first is named", 25, 100, 0, kHistory, false, "missed", "T1",
       "the snapshot at 25 missed transfer T1 committed at 10 < 25"},
      {"missed one committed at the snapshot itself", 20, 95, 1, kHistory, false, "missed", "T2",
       "the snapshot at 20 missed transfer T2 committed at 20 <= 20"},
      {"saw one", 25, 80, 3, kHistory, false, "saw_future", "T3", "it saw transfer T3 committed at 30 > 25"},
      {"saw several: the first after ts is named", 25, 85, 4, kHistory, false, "saw_future", "T3",
       "it saw transfer T3 committed at 30 > 25"},
      {"a recorded version with another balance", 25, 91, 2, kHistory, false, "unknown_balance", "", kUnknown},
      {"the version decides before the balance", 25, 80, 1, kHistory, false, "unknown_balance", "", kUnknown},
      {"a version the trimmed history holds is still judged", 25, 91, 2, kTrimmed, false, "unknown_balance", "",
       kUnknown},
      {"a balance nothing produced, complete history", 25, 77, 7, kHistory, true, "unknown_balance", "", kUnknown},
      {"balance alone when the version matches nothing", 25, 95, 7, kHistory, true, "missed", "T2",
       "the snapshot at 25 missed transfer T2 committed at 20 < 25"},
      {"balance alone takes the state nearest the snapshot", 45, 95, 9, kRecurring, true, "missed", "T4",
       "the snapshot at 45 missed transfer T4 committed at 40 < 45"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Diagnosis d = DiagnoseAgainstSsot(c.ts, {{9, c.balance, c.version, c.history, c.newestIncluded}});
    ASSERT_EQ(d.findings.size(), 1u);
    const Finding& f = d.findings[0];
    EXPECT_EQ(f.account, 9);
    EXPECT_EQ(f.kind, c.kind);
    EXPECT_EQ(f.transfer, c.transfer);
    EXPECT_EQ(f.sentence, c.sentence);
    EXPECT_TRUE(AnyLineHas(d, "account 9: " + c.sentence));
  }
}

TEST(Diagnosis, SsotDoesNotAccuseOnMissingHistory) {
  struct Case {
    std::string name;
    int64_t ts;
    int64_t balance, version;
    const std::vector<HistoryEntry>& history;
    bool newestIncluded;
    std::string note;
  };
  const std::string kOlder =
      "version 0 is older than the history kept (versions 2 to 4): whether a recorded "
      "transfer produced it cannot be told";
  const std::string kNewer = "version 6 is newer than the entries shown (versions 2 to 4)";
  const Case cases[] = {
      {"older than the trimmed history", 25, 100, 0, kTrimmed, false, kOlder},
      {"older than the trimmed history, with a balance seen in it", 25, 80, 0, kTrimmed, false, kOlder},
      {"newer than the entries shown", 25, 70, 6, kTrimmed, false, kNewer},
      {"newer than the entries shown, with a balance seen in them", 25, 85, 6, kTrimmed, false, kNewer},
      {"the kept history starts after the snapshot", 15, 80, 3, kTrimmed, true,
       "the kept history starts at ts 20, after the snapshot"},
      {"no history at all", 15, 80, 3, {}, true, "no recorded history"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Diagnosis d = DiagnoseAgainstSsot(c.ts, {{9, c.balance, c.version, c.history, c.newestIncluded}});
    EXPECT_EQ(d.findings.size(), 0u);
    EXPECT_TRUE(AnyLineHas(d, "account 9: ")) << Render(d);
    EXPECT_TRUE(AnyLineHas(d, c.note)) << Render(d);
  }
}

TEST(Diagnosis, SsotShowsTheReadTheRecordAndTheHistoryAroundIt) {
  Diagnosis one = DiagnoseAgainstSsot(25, {{9, 95, 1, kHistory, false}});
  EXPECT_EQ(Render(one),
            "1 account differs from the source of truth at ts 25\n"
            "  account 9: read balance 95 at version 1; recorded at ts 25: balance 90 at version 2\n"
            "    ts 0: balance 100, version 0, initial\n"
            "    ts 10: balance 95, version 1, transfer T1 moved 5 from account 9 to account 2 <- read\n"
            "    ts 20: balance 90, version 2, transfer T2 moved 5 from account 9 to account 3 <- snapshot\n"
            "    ts 30: balance 80, version 3, transfer T3 moved 10 from account 9 to account 4\n"
            "    ts 40: balance 85, version 4, transfer T4 moved 5 from account 5 to account 9\n"
            "  account 9: the snapshot at 25 missed transfer T2 committed at 20 < 25");

  Diagnosis two = DiagnoseAgainstSsot(25, {{9, 95, 1, kHistory, false}, {4, 80, 3, kHistory, false}});
  EXPECT_EQ(two.headline, "2 accounts differ from the source of truth at ts 25");
  ASSERT_EQ(two.findings.size(), 2u);
  EXPECT_EQ(two.findings[1].account, 4);
  EXPECT_EQ(two.findings[1].kind, "saw_future");
}

// Accounts 3, 7, 5 and 9 began with 100 each. X1 moved 5 from 3 to 7, X2 10 from 3 to 7, X3 5 from 7 to 5.
const JournalEntry kX1{"X1", 3, 7, 5, 95, 17, 105, 22};
const JournalEntry kX2{"X2", 3, 7, 10, 85, 18, 115, 23};
const JournalEntry kX3{"X3", 7, 5, 5, 100, 23, 105, 40};

struct TotalsCase {
  std::string name;
  std::vector<Account> read;
  std::vector<JournalEntry> journal;
  std::vector<Finding> want;  // the sentence only needs to appear in the finding's
  std::string line;           // a line the diagnosis must hold
};

Diagnosis Diagnose(const TotalsCase& c) {
  int64_t sum = 0;
  for (auto& a : c.read) sum += a.Balance;
  return DiagnoseTotals(c.read, 400, sum, c.journal);
}

TEST(Diagnosis, TotalsNameTheTransferOrTheWriteThatExplainsThem) {
  const TotalsCase cases[] = {
      {"torn: the debit without the credit",
       {{3, 95, 17}, {7, 100, 21}, {5, 100, 0}, {9, 100, 0}},
       {kX1},
       {{7, "torn", "X1",
         "the read saw the debit of transfer X1 (account 3 at version 17) but not its credit (account 7 at version "
         "21; X1 made it 22)"}},
       "the torn transfers' amounts add up to the difference of -5"},
      {"torn: the credit without the debit",
       {{3, 100, 16}, {7, 105, 22}, {5, 100, 0}, {9, 100, 0}},
       {kX1},
       {{3, "torn", "X1",
         "the read saw the credit of transfer X1 (account 7 at version 22) but not its debit (account 3 at version "
         "16; X1 made it 17)"}},
       "the torn transfers' amounts add up to the difference of +5"},
      {"torn twice between the same accounts: the newest is named, both are counted",
       {{3, 85, 18}, {7, 100, 21}, {5, 100, 0}, {9, 100, 0}},
       {kX1, kX2},
       {{7, "torn", "X2",
         "debit of transfer X2 (account 3 at version 18) but not its credit (account 7 at version 21"}},
       "the torn transfers' amounts add up to the difference of -15"},
      {"torn: both sides come from the same transfer",
       {{3, 95, 17}, {7, 100, 23}, {5, 100, 39}, {9, 100, 0}},
       {kX1, kX3},
       {{5, "torn", "X3",
         "debit of transfer X3 (account 7 at version 23) but not its credit (account 5 at version 39; "
         "X3 made it 40)"}},
       "add up to the difference of -5"},
      {"torn, with a difference the journal does not explain in full",
       {{3, 95, 17}, {7, 100, 21}, {5, 100, 0}, {9, 98, 0}},
       {kX1},
       {{7, "torn", "X1", "debit of transfer X1"}},
       "the torn transfers' amounts add up to -5, not to the difference of -7"},
      {"outside: a version above every one the run produced",
       {{3, 95, 17}, {7, 106, 23}, {5, 100, 0}, {9, 100, 0}},
       {kX1},
       {{7, "outside_write", "",
         "account 7 holds a version no transfer of this run produced (version 23; the newest transfer of this run "
         "on it, X1, made it 22)"}},
       "account 7 holds a version no transfer of this run produced"},
      {"outside: a version the run produced, with another balance",
       {{3, 95, 17}, {7, 107, 22}, {5, 100, 0}, {9, 100, 0}},
       {kX1},
       {{7, "outside_write", "X1",
         "account 7 holds a version no transfer of this run produced: its balance 107 differs from the 105 that "
         "transfer X1 left at version 22"}},
       "its balance 107 differs from the 105"},
  };
  for (const TotalsCase& c : cases) {
    SCOPED_TRACE(c.name);
    Diagnosis d = Diagnose(c);
    ASSERT_EQ(d.findings.size(), c.want.size()) << Render(d);
    for (size_t i = 0; i < c.want.size(); i++) {
      EXPECT_EQ(d.findings[i].account, c.want[i].account);
      EXPECT_EQ(d.findings[i].kind, c.want[i].kind);
      EXPECT_EQ(d.findings[i].transfer, c.want[i].transfer);
      EXPECT_NE(d.findings[i].sentence.find(c.want[i].sentence), std::string::npos) << d.findings[i].sentence;
      EXPECT_TRUE(AnyLineHas(d, d.findings[i].sentence));
    }
    EXPECT_TRUE(AnyLineHas(d, c.line)) << Render(d);
  }
}

TEST(Diagnosis, TotalsDoNotAccuseBeyondTheJournal) {
  const std::string kNothing = "nothing in the journal of this run's last";
  const TotalsCase cases[] = {
      {"versions older than the journal reaches",
       {{3, 60, 5}, {7, 139, 10}, {5, 100, 0}, {9, 100, 0}},
       {kX1},
       {},
       "nothing in the journal of this run's last 1 transfer explains it: the transfers at fault may be older"},
      {"an account of many transfers at an older one's version",
       {{3, 95, 17}, {7, 105, 22}, {5, 100, 39}, {9, 97, 0}},
       {kX1, kX3},
       {},
       kNothing},
      {"an account the journal never touched",
       {{3, 100, 0}, {7, 100, 0}, {5, 100, 0}, {9, 97, 30}},
       {kX1},
       {},
       kNothing},
      {"an empty journal",
       {{3, 95, 17}, {7, 100, 21}, {5, 100, 0}, {9, 100, 0}},
       {},
       {},
       "nothing in the journal of this run's last 0 transfers explains it"},
      // D's COMMIT lost its answer: had D applied, account 7 holds what it left; had it not, a later
      // transfer made version 23. Neither torn nor written from outside: unknown.
      {"a state a transfer in doubt would have left",
       {{3, 95, 17}, {7, 110, 23}, {5, 100, 0}, {9, 100, 0}},
       {kX1, {"D", 5, 7, 5, 95, 1, 110, 23, true}},
       {},
       "account 7 holds what transfer D, whose commit's outcome is unknown, would have left (version 23)"},
      {"half of a transfer in doubt",
       {{3, 95, 17}, {7, 110, 23}, {5, 100, 0}, {9, 100, 0}},
       {kX1, {"D", 5, 7, 5, 95, 1, 110, 23, true}},
       {},
       "transfer D, whose commit's outcome is unknown, shows on account 7 and not on account 5: torn only if it "
       "committed"},
  };
  for (const TotalsCase& c : cases) {
    SCOPED_TRACE(c.name);
    Diagnosis d = Diagnose(c);
    EXPECT_EQ(d.findings.size(), 0u) << Render(d);
    EXPECT_TRUE(AnyLineHas(d, c.line)) << Render(d);
  }
}

// The journal is called too short only when it lost entries of the run; one that holds every
// transfer of the run and explains nothing says the read saw a transfer whose commit had not
// returned.
TEST(Diagnosis, TheJournalsReachIsBlamedOnlyWhenItDoesNotCoverTheRun) {
  const std::vector<Account> read = {{3, 100, 16}, {7, 100, 21}, {5, 100, 0}, {9, 97, 0}};
  const Diagnosis cut = DiagnoseTotals(read, 400, 397, {kX1}, false);
  EXPECT_TRUE(AnyLineHas(cut, "the transfers at fault may be older than it reaches")) << Render(cut);
  const Diagnosis whole = DiagnoseTotals(read, 400, 397, {kX1}, true);
  EXPECT_FALSE(AnyLineHas(whole, "older than it reaches")) << Render(whole);
  EXPECT_TRUE(AnyLineHas(whole, "nothing in the journal explains it, and the journal holds every transfer of this run "
                                "(1): the read saw a transfer whose commit had not returned"))
      << Render(whole);
  // Where the journal explains it, neither sentence.
  const Diagnosis torn = DiagnoseTotals({{3, 95, 17}, {7, 100, 21}, {5, 100, 0}, {9, 100, 0}}, 400, 395, {kX1}, true);
  EXPECT_FALSE(AnyLineHas(torn, "nothing in the journal")) << Render(torn);
}

TEST(Diagnosis, TotalsHeadlineHasBothTotalsAndTheDifference) {
  EXPECT_EQ(DiagnoseTotals({{3, 95, 17}, {7, 100, 21}}, 200, 195, {kX1}).headline,
            "the accounts add up to 195, expected 200: difference -5");
  EXPECT_EQ(DiagnoseTotals({{3, 100, 16}, {7, 105, 22}}, 200, 205, {kX1}).headline,
            "the accounts add up to 205, expected 200: difference +5");
}

}  // namespace
}  // namespace transfer
