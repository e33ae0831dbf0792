// From a failed check's report to its diagnosis: the history the source of truth attached, or the
// journal of the driver's transfers, with every transfer named by its worker's trace id and round.
#include "pkg/transfer/checks/explain.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "pkg/transfer/failure/err.h"

namespace transfer {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Two workers' transfers out of account 0, recorded with their tags in a real source of truth:
// account 0 holds 100 at 0, 95 at 10 (a/1), 90 at 20 (b/7), 80 at 30 (a/2).
struct Recorded {
  TraceBook book;
  uint16_t a = book.Add("aaaa0000000000000001");
  uint16_t b = book.Add("bbbb0000000000000002");
  std::shared_ptr<ssot::Source> truth = ssot::NewMemSsot({{100, 0}, {100, 0}, {100, 0}});

  Recorded() {
    EXPECT_FALSE(truth->Transfer(0, 1, 5, 10, TraceBook::Tag(a, 1)));
    EXPECT_FALSE(truth->Transfer(0, 2, 5, 20, TraceBook::Tag(b, 7)));
    EXPECT_FALSE(truth->Transfer(0, 1, 10, 30, TraceBook::Tag(a, 2)));
  }

  // The report a check makes of a read at `ts` that got `read` for the accounts listed, with the
  // history it takes (5 before, 4 after) for those that have one.
  errors::Error Mismatch(int64_t ts, const std::vector<Account>& read, size_t withHistory) {
    SsotMismatch m{ts, {}};
    for (const Account& acc : read) {
      SsotMismatch::Evidence e{acc, {}};
      if (m.accounts.size() < withHistory) {
        auto h = truth->Around(acc.ID, ts, 5, 4);
        EXPECT_TRUE(h.has_value());
        if (h) e.history = *h;
      }
      m.accounts.push_back(std::move(e));
    }
    return errors::Wrap(NewSsotMismatch("check ssot failed", std::move(m)), "[t]check failed");
  }
};

TEST(Explain, ASsotMismatchNamesTheAccountKindAndTransfer) {
  struct Case {
    std::string name;
    int64_t ts;
    Account read;
    std::string kind, transfer;
  };
  const Case cases[] = {
      {"missed the second worker's transfer", 25, {0, 95, 1}, "missed", "bbbb0000000000000002/7"},
      {"missed both: the first is named", 25, {0, 100, 0}, "missed", "aaaa0000000000000001/1"},
      {"saw a transfer committed after the snapshot", 25, {0, 80, 3}, "saw_future", "aaaa0000000000000001/2"},
      {"the counterpart's side of a missed transfer", 15, {1, 100, 0}, "missed", "aaaa0000000000000001/1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorded r;
    const std::optional<Diagnosis> d = Explain(r.Mismatch(c.ts, {c.read}, 8), nullptr, r.book);
    ASSERT_TRUE(d.has_value());
    ASSERT_EQ(d->findings.size(), 1u) << Render(*d);
    EXPECT_EQ(d->findings[0].account, c.read.ID);
    EXPECT_EQ(d->findings[0].kind, c.kind);
    EXPECT_EQ(d->findings[0].transfer, c.transfer);
    EXPECT_THAT(d->findings[0].sentence, HasSubstr(c.transfer));
    EXPECT_THAT(Render(*d), HasSubstr("account " + std::to_string(c.read.ID) + ": "));
  }
}

TEST(Explain, AccountsWithoutHistoryAreCountedNotJudged) {
  Recorded r;
  const std::optional<Diagnosis> d = Explain(r.Mismatch(25, {{0, 95, 1}, {1, 1, 1}, {2, 2, 2}}, 1), nullptr, r.book);
  ASSERT_TRUE(d.has_value());
  ASSERT_EQ(d->findings.size(), 1u);
  EXPECT_EQ(d->findings[0].account, 0);
  EXPECT_THAT(Render(*d), HasSubstr("2 more accounts differ; their history was not kept for the report"));
}

TEST(Explain, AfterTrimmingTheEntryValidAtTheSnapshotIsStillEvidence) {
  // Trimming at 25 keeps account 0's entries at 20 (b/7) and 30 (a/2): the one valid at the
  // snapshot and the one after it. A read at 25 that saw a/2 is proven to have seen the future.
  Recorded r;
  ASSERT_FALSE(r.truth->GC(25));
  const std::optional<Diagnosis> d = Explain(r.Mismatch(25, {{0, 80, 3}}, 8), nullptr, r.book);
  ASSERT_TRUE(d.has_value());
  EXPECT_THAT(Render(*d), Not(HasSubstr("after the snapshot")));
  ASSERT_EQ(d->findings.size(), 1u) << Render(*d);
  EXPECT_EQ(d->findings[0].kind, "saw_future");
  EXPECT_EQ(d->findings[0].transfer, "aaaa0000000000000001/2");
}

// Accounts 3, 7, 5 and 9 began with 100 each; a/42 moved 5 from 3 to 7, leaving 95 at version 17
// and 105 at version 22.
TotalNotMatchError TornRead() { return {55, {{3, 95, 17}, {7, 100, 21}, {5, 100, 0}, {9, 100, 0}}, 395, 400}; }

TEST(Explain, AWrongTotalIsExplainedByTheJournal) {
  TraceBook book;
  const uint16_t a = book.Add("aaaa0000000000000001");
  Journal journal(16);
  journal.Add({TraceBook::Tag(a, 42), 3, 7, 5, 95, 17, 105, 22});
  const std::optional<Diagnosis> d =
      Explain(errors::Wrap(NewTotalNotMatchError(TornRead()), "[t]check failed"), &journal, book);
  ASSERT_TRUE(d.has_value());
  ASSERT_EQ(d->findings.size(), 1u) << Render(*d);
  EXPECT_EQ(d->findings[0].kind, "torn");
  EXPECT_EQ(d->findings[0].account, 7);
  EXPECT_EQ(d->findings[0].transfer, "aaaa0000000000000001/42");
  EXPECT_THAT(d->findings[0].sentence, HasSubstr("debit of transfer aaaa0000000000000001/42"));
}

// On a sharded front a read at repeatable-read visits each shard in a snapshot of its own: a
// transfer between two shards torn by it is told as such, with each account's shard; one torn
// within a shard is not excused.
TEST(Explain, ATornReadAcrossShardsSaysTheFrontGivesNoSnapshotAcrossThem) {
  TraceBook book;
  const uint16_t a = book.Add("aaaa0000000000000001");
  Journal journal(16);
  journal.Add({TraceBook::Tag(a, 42), 3, 7, 5, 95, 17, 105, 22});
  const errors::Error err = errors::Wrap(NewTotalNotMatchError(TornRead()), "[t]check failed");
  const AccountLocator byModulo = [](int64_t id) { return fmt::format("shard {}", id % 3 + 1); };
  std::optional<Diagnosis> d = Explain(err, &journal, book, {}, byModulo);
  ASSERT_TRUE(d.has_value());
  const std::string text = Render(*d);
  EXPECT_THAT(text, HasSubstr("account 3 is on shard 1, account 7 on shard 2"));
  EXPECT_THAT(text, HasSubstr("the front gives no snapshot across shards"));

  const AccountLocator oneShard = [](int64_t) { return std::string("shard 1"); };
  d = Explain(err, &journal, book, {}, oneShard);
  ASSERT_TRUE(d.has_value());
  EXPECT_THAT(Render(*d), HasSubstr("accounts 3 and 7 of transfer aaaa0000000000000001/42 are both on shard 1"));
  EXPECT_THAT(Render(*d), Not(HasSubstr("no snapshot across shards")));
  // A transfer the read saw half of that had not returned is in no journal: its accounts are not
  // known, but a read through the front is torn that way all the same.
  Journal empty(16);
  d = Explain(err, &empty, book, {}, byModulo);
  ASSERT_TRUE(d.has_value());
  EXPECT_THAT(Render(*d), HasSubstr("the read went through a sharded front; the front gives no snapshot across"));
  EXPECT_THAT(Render(*d), HasSubstr("the read saw a transfer whose commit had not returned"));
  d = Explain(err, &empty, book, {}, oneShard);
  ASSERT_TRUE(d.has_value());
  EXPECT_THAT(Render(*d), Not(HasSubstr("shard")));
  // Without a locator, or where it knows nothing, nothing is said of shards.
  for (const AccountLocator& where : {AccountLocator{}, AccountLocator([](int64_t) { return std::string(); })}) {
    d = Explain(err, &journal, book, {}, where);
    ASSERT_TRUE(d.has_value());
    EXPECT_THAT(Render(*d), Not(HasSubstr("shard")));
  }
}

// After the run, the transfers a bank left not whole holds half of, each account placed.
TEST(Explain, AHalfTransferIsPlacedOnItsShards) {
  TraceBook book;
  const uint16_t a = book.Add("aaaa0000000000000001");
  Journal journal(16);
  journal.Add({TraceBook::Tag(a, 41), 5, 9, 1, 99, 1, 101, 1});
  journal.Add({TraceBook::Tag(a, 42), 3, 7, 5, 95, 17, 105, 22, true});
  const std::vector<Account> read = {{3, 95, 17}, {7, 100, 21}, {5, 99, 1}, {9, 101, 1}};
  const AccountLocator byModulo = [](int64_t id) { return fmt::format("shard {}", id % 3 + 1); };
  EXPECT_EQ(PlaceHalfTransfers(read, journal, book, byModulo),
            (std::vector<std::string>{"transfer aaaa0000000000000001/42, whose commit's outcome is unknown, shows on "
                                      "account 3 (shard 1) and not on account 7 (shard 2)"}));
}

TEST(Explain, AWriteBetweenTwoJournaledTransfersIsNamedByBoth) {
  TraceBook book;
  const uint16_t a = book.Add("aaaa0000000000000001");
  Journal journal(16);
  // Account 7 held 105 at version 22 after a/1; a/2 moved 5 in and left 111, so it found 106:
  // one more than a/1 left.
  journal.Add({TraceBook::Tag(a, 1), 3, 7, 5, 95, 17, 105, 22});
  journal.Add({TraceBook::Tag(a, 2), 4, 7, 5, 95, 9, 111, 23});
  const TotalNotMatchError t{9, {{3, 95, 17}, {4, 95, 9}, {7, 111, 23}}, 301, 300};
  const std::optional<Diagnosis> d = Explain(NewTotalNotMatchError(t), &journal, book);
  ASSERT_TRUE(d.has_value());
  bool named = false;
  for (const Finding& f : d->findings) {
    if (f.kind != "outside_write" || f.account != 7) continue;
    named = true;
    EXPECT_EQ(f.transfer, "aaaa0000000000000001/2");
    EXPECT_EQ(f.sentence,
              "account 7 held 105 after transfer aaaa0000000000000001/1 (version 22), but transfer "
              "aaaa0000000000000001/2 found 106 there: a write from outside this run changed it by +1");
  }
  EXPECT_TRUE(named) << Render(*d);
}

TEST(Explain, RowsReadTwiceExplainTheTotalAndNoTransferIsAccused) {
  TraceBook book;
  Journal journal(16);
  journal.Add({TraceBook::Tag(book.Add("aaaa0000000000000001"), 1), 0, 1, 5, 95, 1, 105, 1});
  const TotalNotMatchError t{9, {{0, 95, 1}, {1, 105, 1}, {0, 95, 1}, {1, 105, 1}}, 400, 200};
  const std::optional<Diagnosis> d = Explain(NewTotalNotMatchError(t), &journal, book);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->headline, "the accounts add up to 400, expected 200: difference +200");
  ASSERT_EQ(d->findings.size(), 2u) << Render(*d);
  for (const Finding& f : d->findings) EXPECT_EQ(f.kind, "duplicate_rows");
  EXPECT_THAT(Render(*d), HasSubstr("the read returned 2 of its 4 rows more than once"));
}

TEST(Explain, ACopysWrongTotalIsToldLikeThePrimarysFromTheJournal) {
  TraceBook book;
  const uint16_t a = book.Add("aaaa0000000000000001");
  Journal journal(16);
  journal.Add({TraceBook::Tag(a, 42), 3, 7, 5, 95, 17, 105, 22});
  Anomaly copy("copy_total", {}, "the downstream copy's accounts add up to 195, 200 expected (-5)");
  copy.rows = {{3, 95, 17}, {7, 100, 21}};
  copy.expected = 200;
  copy.sum = 195;
  const std::optional<Diagnosis> d = Explain(NewAnomaly("[check cdc]Inconsistency Detected", copy), &journal, book);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->headline, "the downstream copy's accounts add up to 195, 200 expected (-5)");
  ASSERT_EQ(d->findings.size(), 2u) << Render(*d);
  EXPECT_EQ(d->findings[0].kind, "copy_total");
  EXPECT_EQ(d->findings[0].account, -1);
  EXPECT_EQ(d->findings[1].kind, "torn");
  EXPECT_EQ(d->findings[1].transfer, "aaaa0000000000000001/42");
}

TEST(Explain, AWrongTotalWithoutAJournalTellsTheTotals) {
  TraceBook book;
  const std::optional<Diagnosis> d = Explain(NewTotalNotMatchError(TornRead()), nullptr, book);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->headline, "the total read is 395, -5 off the 400 expected");
  EXPECT_TRUE(d->findings.empty());

  // An empty journal says so, and accuses nothing.
  Journal empty;
  const std::optional<Diagnosis> e = Explain(NewTotalNotMatchError(TornRead()), &empty, book);
  ASSERT_TRUE(e.has_value());
  EXPECT_TRUE(e->findings.empty()) << Render(*e);
}

TEST(Explain, AReportWithoutEvidenceHasNoDiagnosis) {
  TraceBook book;
  Journal journal;
  journal.Add({TraceBook::Tag(book.Add("x"), 1), 0, 1, 1, 1, 1, 1, 1});
  const errors::Error cases[] = {
      NewInconsistency("replica differs from the primary"),
      errors::Wrap(NewInconsistency("version went back"), "[t]check failed"),
      errors::New("failed to update ssot"),
      NewSnapshotTooOldError(5),
      errors::Error(),
  };
  for (const errors::Error& err : cases) {
    EXPECT_FALSE(Explain(err, &journal, book).has_value()) << err.Message();
    EXPECT_FALSE(Explain(err, nullptr, book).has_value()) << err.Message();
  }
}



// A lost commit names the account, what the read found, and the transfer whose acknowledged commit
// it missed, from the journal, with when it was acknowledged; without evidence it says what it knows.
TEST(Explain, ALostCommitNamesBothTransfersAndWhenTheLostOneWasAcknowledged) {
  TraceBook book;
  const uint16_t a = book.Add("aaaa0000000000000001");
  const uint16_t b = book.Add("bbbb0000000000000002");
  Journal journal(16);
  journal.Add({TraceBook::Tag(a, 5), 3, 7, 1, 999, 4, 1000, 5});
  // The transfer that found account 7 behind made version 5 there again, with the same balance.
  journal.Add({TraceBook::Tag(b, 9), 2, 7, 1, 999, 4, 1000, 5});
  LostCommits lost{
      .found = {{.account = 7,
                 .acked = {.version = 5, .balance = 1000, .at = std::chrono::milliseconds(2500), .node = 0},
                 .readVersion = 4,
                 .readBalance = 999,
                 .tag = TraceBook::Tag(b, 9)},
                {.account = 3,
                 .acked = {.version = 2, .balance = 1000, .at = std::chrono::seconds(0), .node = -1},
                 .readVersion = 1,
                 .readBalance = 1000,
                 .tag = TraceBook::Tag(b, 9)},
                {.account = 8,
                 .acked = {.version = 9, .balance = 990, .at = std::chrono::seconds(3), .node = 0},
                 .readVersion = 9,
                 .readBalance = 991,
                 .tag = TraceBook::Tag(b, 9)}},
      .byTransfer = true};
  const std::optional<Diagnosis> d = Explain(errors::Wrap(NewLostCommits(lost), "failed to commit"), &journal, book);
  ASSERT_TRUE(d.has_value());
  EXPECT_THAT(d->headline, HasSubstr("3 accounts were found below what the server had acknowledged"));
  ASSERT_EQ(d->findings.size(), 3u) << Render(*d);
  EXPECT_EQ(d->findings[0].kind, "lost_commit");
  EXPECT_EQ(d->findings[0].account, 7);
  EXPECT_EQ(d->findings[0].sentence,
            "transfer bbbb0000000000000002/9 committed after its locking read found account 7 at version 4 (balance "
            "999), where transfer aaaa0000000000000001/5 had left version 5 (balance 1000), acknowledged 2.500s into "
            "the run");
  EXPECT_THAT(d->findings[1].sentence, HasSubstr("where the state start-up read had left version 2"));
  EXPECT_THAT(d->findings[2].sentence, HasSubstr("where an acknowledged transfer older than the journal reaches"));
  EXPECT_THAT(d->findings[2].sentence, HasSubstr("or a write from outside this run that kept the version"));

  const std::optional<Diagnosis> count =
      Explain(NewMissingTransfers({.held = 52223, .acknowledged = 52465, .inDoubt = 1}), &journal, book);
  ASSERT_TRUE(count.has_value());
  EXPECT_EQ(count->headline,
            "the tables hold the work of 52223 transfers since start-up; 52465 were acknowledged and 1 was in doubt: "
            "at least 242 acknowledged transfers are missing");
}

// The sentences of a lost update and of a stale read, as the report and the diagnosis say them; a
// total broken by a lost update is explained by the two transfers the journal shows leaving one
// version, not as a torn read or a write from outside.
TEST(Explain, ALostUpdateAndAStaleReadAreToldInTheirWords) {
  const LostUpdate both{.account = 17, .readVersion = 41, .version = 42, .firstVersion = 42, .first = "a/1",
                        .second = "b/2", .firstAtStart = false, .firstNode = "127.0.0.1:3306",
                        .secondNode = "127.0.0.1:3307", .firstAt = std::chrono::milliseconds(1200),
                        .secondAt = std::chrono::milliseconds(1250)};
  const std::optional<Diagnosis> d = Explain(NewLostUpdates({.found = {both}}), nullptr, TraceBook());
  ASSERT_TRUE(d);
  EXPECT_EQ(Render(*d),
            "1 account was left at one version by two acknowledged commits: the server let two transactions that read "
            "the same version both commit: first-committer-wins is not enforced at this isolation level (MariaDB: "
            "innodb_snapshot_isolation = OFF)\n"
            "  transfers a/1 and b/2 both read account 17 at version 41 and both committed version 42; the second "
            "overwrote the first (the first acknowledged by node 127.0.0.1:3306 1.200s into the run, the second by "
            "node 127.0.0.1:3307 1.250s into the run)");
  LostUpdate atStart = both;
  atStart.firstAtStart = true;
  atStart.first = "";
  EXPECT_EQ(LostUpdateSentence(atStart),
            "transfer b/2 read account 17 at version 41 and committed version 42 over version 42 that the state "
            "start-up read had left; the second overwrote the first");

  const StaleRead stale{.account = 124, .acked = {.version = 1, .balance = 999, .at = std::chrono::milliseconds(100),
                                                  .node = 0},
                        .readVersion = 0, .readBalance = 1000, .readStart = std::chrono::milliseconds(118),
                        .readNode = "127.0.0.1:3307", .ackedNode = "127.0.0.1:3306", .ackedNodeVersion = 1,
                        .syncedVersion = std::nullopt};
  const errors::Error err = NewStaleReads({.found = {stale}, .causality = ""});
  EXPECT_EQ(err.Message(), "[stale read]Inconsistency Detected: node 127.0.0.1:3307 served account 124 at version 0 "
                           "0.018s after node 127.0.0.1:3306 acknowledged version 1");
  StaleRead single = stale;
  single.readNode = single.ackedNode = "";
  EXPECT_EQ(StaleReadSentence(single),
            "the server served account 124 at version 0 0.018s after it acknowledged version 1");

  TraceBook book;
  const uint16_t a = book.Add("aaaa0000000000000001");
  const uint16_t b = book.Add("bbbb0000000000000002");
  Journal journal(16);
  // a/1 moved 1 from 3 to 7; b/2, which read account 3 at version 0 too, moved 1 from 3 to 5 and
  // overwrote a/1's debit: the total is one up.
  journal.Add({TraceBook::Tag(a, 1), 3, 7, 1, 99, 1, 101, 1, false, true, 0, std::chrono::milliseconds(5)});
  journal.Add({TraceBook::Tag(b, 2), 3, 5, 1, 99, 1, 101, 1, false, true, 0, std::chrono::milliseconds(6)});
  const TotalNotMatchError t{9, {{3, 99, 1}, {5, 101, 1}, {7, 101, 1}}, 301, 300};
  const std::optional<Diagnosis> total = Explain(NewTotalNotMatchError(t), &journal, book);
  ASSERT_TRUE(total);
  ASSERT_FALSE(total->findings.empty());
  EXPECT_EQ(total->findings[0].kind, "lost_update");
  EXPECT_EQ(total->findings[0].account, 3);
  EXPECT_THAT(total->findings[0].sentence,
              HasSubstr("transfers aaaa0000000000000001/1 and bbbb0000000000000002/2 both read account 3 at version 0 "
                        "and both committed version 1"));
  for (const Finding& f : total->findings) EXPECT_NE(f.kind, "outside_write") << f.sentence;
}

}  // namespace
}  // namespace transfer
