// XA branches behind a sharded front, against scripted servers: what the front decided for a
// branch a backend holds, and how settling and start-up recovery end the driver's branches on the
// shards, where the front's own end of them reaches none.
#include "pkg/transfer/txn/shard_xa.h"

#include <memory>
#include <thread>

#include "pkg/transfer/txn/recover.h"
#include "pkg/transfer/txn/xa_settle.h"
#include "tests/support/manual_clock.h"
#include "tests/unit/transfer/txn/fixture.h"

using namespace std::chrono_literals;

namespace transfer {
namespace {

using txntest::kUptime;
using txntest::Listing;
using txntest::Owner;
using txntest::ProcessList;

// XA RECOVER listing branches of any id: {formatID, gtrid, bqual}.
FakeResult RawListing(const std::vector<ListedBranch>& branches) {
  std::vector<std::vector<std::optional<std::string>>> rows;
  for (const ListedBranch& b : branches) {
    rows.push_back({std::to_string(b.formatID), std::to_string(b.gtrid.size()), std::to_string(b.bqual.size()),
                    b.gtrid + b.bqual});
  }
  return FakeResult::Rows({"formatID", "gtrid_length", "bqual_length", "data"}, rows);
}

constexpr std::string_view kRecord = "SELECT status FROM mysql.spider_xa WHERE ";
constexpr std::string_view kMembers = "SELECT host, port FROM mysql.spider_xa_member WHERE ";

struct ShardXa : txntest::Fixture {
  std::vector<std::shared_ptr<mysql::FakeServer>> fakes = {mysql::FakeServer::New(), mysql::FakeServer::New()};
  std::shared_ptr<ShardServers> shards = std::make_shared<ShardServers>();

  void SetUp() override {
    for (size_t i = 0; i < fakes.size(); i++) {
      shards->push_back({static_cast<int>(i) + 1, "127.0.0." + std::to_string(i + 2) + ":3306", fakes[i]->NewPool()});
    }
  }
  // The front's record of every branch says `status`.
  void FrontDecided(const std::string& status) {
    server->OnPrefix(std::string(kRecord), FakeResult::Rows({"status"}, {{status}}));
  }
};

TEST_F(ShardXa, TheFrontsRecordIsReadOverTheIdsOwnBytes) {
  const ListedBranch internal{1, "2e", "1"};
  struct Case {
    std::string name;
    FakeResult answer;
    FrontDecision decision;
    std::string words;
  };
  const Case cases[] = {
      {"committed", FakeResult::Rows({"status"}, {{"COMMIT"}}), FrontDecision::kCommit,
       "which the front decided to commit"},
      {"not every backend prepared", FakeResult::Rows({"status"}, {{"NOT YET"}}), FrontDecision::kNotYet,
       "which the front decided not to commit (not every backend had prepared it)"},
      {"a client's XA", FakeResult::Rows({"status"}, {{"PREPARED"}}), FrontDecision::kPrepared,
       "which the front holds prepared for its client to decide"},
      {"no record", FakeResult::Rows({"status"}, {}), FrontDecision::kNone, "of which the front keeps no record"},
      {"a server without Spider", FakeResult::ServerError(1146, "Table 'mysql.spider_xa' doesn't exist"),
       FrontDecision::kNone, "of which the front keeps no record"},
      {"no right to the record", FakeResult::ServerError(1142, "SELECT command denied"), FrontDecision::kUnknown,
       "whose record on the front could not be read (Error 1142 (HY000): SELECT command denied)"},
      {"a status of another version", FakeResult::Rows({"status"}, {{"ROLLBACK"}}), FrontDecision::kUnknown,
       "whose record on the front could not be read (status \"ROLLBACK\")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server->ClearStatements();
    server->OnPrefix(std::string(kRecord), c.answer);
    auto conn = Conn();
    const FrontRecord r = ReadFrontRecord(ctx, conn, internal);
    EXPECT_EQ(r.decision, c.decision);
    EXPECT_EQ(DecisionWords(r), c.words);
    EXPECT_EQ(server->Texts().front(),
              "SELECT status FROM mysql.spider_xa WHERE format_id = 1 AND gtrid_length = 2 AND bqual_length = 1 AND "
              "LEFT(data, 3) = UNHEX('326531')");
  }
  // The members, where the front shows them; any byte of a foreign id survives the trip.
  server->ClearStatements();
  FrontDecided("COMMIT");
  server->OnPrefix(std::string(kMembers), FakeResult::Rows({"host", "port"}, {{"127.0.0.2", "3306"}, {"127.0.0.3", "3306"}}));
  auto conn = Conn();
  const FrontRecord r = ReadFrontRecord(ctx, conn, {7, std::string("a'\0\xff", 4), "b"});
  EXPECT_EQ(r.members, (std::vector<std::string>{"127.0.0.2:3306", "127.0.0.3:3306"}));
  EXPECT_THAT(server->Texts().front(), HasSubstr("format_id = 7 AND gtrid_length = 4 AND bqual_length = 1 AND "
                                                 "LEFT(data, 5) = UNHEX('612700FF62')"));
}

TEST_F(ShardXa, ABranchIsEndedOnTheShardsThatListItAndNowhereElse) {
  fakes[1]->On("XA RECOVER", Listing({{1000, 0}}));
  auto ended = EndOnShards(ctx, *shards, {1000, 0}, true);
  ASSERT_TRUE(ended) << ended.error().Message();
  EXPECT_EQ(*ended, std::vector<int>{2});
  EXPECT_THAT(fakes[0]->Texts(), ElementsAre("XA RECOVER"));
  EXPECT_THAT(fakes[1]->Texts(), ElementsAre("XA RECOVER", "XA COMMIT 'XID_1000','0'"));

  // Still held by the front's link to the backend for a moment: tried again until it lets go.
  fakes[1]->ClearStatements();
  fakes[1]->SetHandler([n = std::make_shared<int>(0)](const mysql::FakeStatement& s) -> std::optional<FakeResult> {
    if (s.text == "XA ROLLBACK 'XID_1000','0'" && (*n)++ < 2) return FakeResult::ServerError(1397, "XAER_NOTA");
    return std::nullopt;
  });
  auto clock = std::make_shared<testsupport::ManualClock>();
  auto rolled = clock->Drive([&] { return EndOnShards(WithClock(ctx, clock), *shards, {1000, 0}, false); });
  ASSERT_TRUE(rolled) << rolled.error().Message();
  const std::vector<std::string> sent = fakes[1]->Texts();
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "XA ROLLBACK 'XID_1000','0'"), 3);

  // A shard that cannot be asked proves nothing: the error names it.
  fakes[0]->FailDials(mysql::NewClientError(2003, "Can't connect"));
  shards->front().pool = fakes[0]->NewPool();
  auto down = EndOnShards(ctx, *shards, {1000, 0}, true);
  ASSERT_FALSE(down);
  EXPECT_THAT(down.error().Message(), StartsWith("shard 1 (127.0.0.2:3306): "));
}

// An XA COMMIT through the front answered with a backend's loss: the front no longer lists the
// branch (its decision was to commit), and the killed backend, back, still holds its part.
TEST_F(ShardXa, SettlingCommitsWhatTheFrontForgotOnTheShardThatHoldsIt) {
  server->On("XA RECOVER", Listing({}));
  fakes[1]->On("XA RECOVER", Listing({{1000, 0}}));
  SettleRequest req{.id = {1000, 0}, .sessionId = 42, .commit = true, .shards = shards};
  auto settled = SettleBranch(ctx, *pool, req);
  ASSERT_TRUE(settled) << settled.error().Message();
  EXPECT_EQ(*settled, BranchEnd::kFoundCommitted);
  EXPECT_THAT(fakes[1]->Texts(), ElementsAre("XA RECOVER", "XA COMMIT 'XID_1000','0'"));

  // Still listed on the front, whose own XA COMMIT would reach no backend: the shards first.
  server->ClearStatements();
  fakes[1]->ClearStatements();
  server->On("XA RECOVER", Listing({{1000, 0}}));
  settled = SettleBranch(ctx, *pool, req);
  ASSERT_TRUE(settled) << settled.error().Message();
  EXPECT_EQ(*settled, BranchEnd::kCommitted);
  EXPECT_THAT(fakes[1]->Texts(), ElementsAre("XA RECOVER", "XA COMMIT 'XID_1000','0'"));
  EXPECT_EQ(server->Texts().back(), "XA COMMIT 'XID_1000','0'");

  // A branch to roll back that never prepared on the front is rolled back where a shard holds it.
  fakes[1]->ClearStatements();
  server->On("XA RECOVER", Listing({}));
  req.commit = false;
  settled = SettleBranch(ctx, *pool, req);
  ASSERT_TRUE(settled);
  EXPECT_EQ(*settled, BranchEnd::kNotPrepared);
  EXPECT_THAT(fakes[1]->Texts(), ElementsAre("XA RECOVER", "XA ROLLBACK 'XID_1000','0'"));

  // A shard still down: nothing is settled yet, and the ride-through mode waits for it.
  req.commit = true;
  fakes[1]->FailDials(mysql::NewClientError(2003, "Can't connect"));
  (*shards)[1].pool = fakes[1]->NewPool();
  auto notYet = SettleBranch(ctx, *pool, req);
  ASSERT_FALSE(notYet);
  EXPECT_THAT(notYet.error().Message(), HasSubstr("could not be ended on the shards: shard 2 (127.0.0.3:3306)"));
  req.patient = true;
  std::thread back([&] {
    std::this_thread::sleep_for(60ms);
    fakes[1]->FailDials({});
  });
  settled = SettleBranch(ctx, *pool, req);
  back.join();
  ASSERT_TRUE(settled) << settled.error().Message();
  EXPECT_EQ(fakes[1]->Texts().back(), "XA COMMIT 'XID_1000','0'");
}

// What a stopped run left on the shards is ended there as the front decided, before the front's
// own recovery; what no one can decide is left and named, and others' branches are only named.
TEST_F(ShardXa, StartUpEndsTheDriversBranchesOnTheShardsAsTheFrontDecided) {
  const std::string commit = "LEFT(data, 9) = UNHEX('5849445F3130303030')";    // XID_1000 + '0'
  const std::string notYet = "LEFT(data, 9) = UNHEX('5849445F3230303030')";    // XID_2000 + '0'
  const std::string prepared = "LEFT(data, 9) = UNHEX('5849445F3330303032')";  // XID_3000 + '2'
  server->SetHandler([&](const mysql::FakeStatement& s) -> std::optional<FakeResult> {
    if (!s.text.starts_with(kRecord)) return std::nullopt;
    if (s.text.ends_with(commit)) return FakeResult::Rows({"status"}, {{"COMMIT"}});
    if (s.text.ends_with(notYet)) return FakeResult::Rows({"status"}, {{"NOT YET"}});
    if (s.text.ends_with(prepared)) return FakeResult::Rows({"status"}, {{"PREPARED"}});
    return FakeResult::Rows({"status"}, {});
  });
  // The front lists the client's XA it holds prepared (3000/2); shard 2 holds 4000/0, of which
  // the front keeps no record, and a plain transaction's branch of the front.
  server->On("XA RECOVER", Listing({{3000, 2}}));
  fakes[0]->On("XA RECOVER", Listing({{1000, 0}, {2000, 0}}));
  fakes[1]->On("XA RECOVER", RawListing({{1, "XID_3000", "2"}, {1, "XID_4000", "0"}, {1, "2e", "1"}}));
  RecoverOptions opts;
  opts.shards = shards;
  auto recovered = RecoverAll(ctx, *pool, opts);
  ASSERT_TRUE(recovered) << recovered.error().Message();
  EXPECT_THAT(fakes[0]->Texts(), ElementsAre("XA RECOVER", "XA COMMIT 'XID_1000','0'", "XA ROLLBACK 'XID_2000','0'"));
  // A lone branch 2 is the rest of a committed transfer; the front's own books are ended after.
  EXPECT_THAT(fakes[1]->Texts(), ElementsAre("XA RECOVER", "XA COMMIT 'XID_3000','2'"));
  EXPECT_EQ(server->Texts().back(), "XA COMMIT 'XID_3000','2'");
  EXPECT_EQ(recovered->committed, 3);  // two on the shards, one in the front's books
  EXPECT_EQ(recovered->rolledBack, 1);
  EXPECT_THAT(recovered->undecided,
              ElementsAre("shard 2 (127.0.0.3:3306): 'XID_4000','0' of which the front keeps no record"));
  EXPECT_THAT(recovered->foreignOnShards,
              ElementsAre("shard 2 (127.0.0.3:3306): '2e','1',1 of which the front keeps no record"));

  // At start-up such a branch keeps prepare from dropping the tables under it.
  const errors::Error left = RecoverAtStart(ctx, *pool, opts);
  EXPECT_THAT(left.Message(), HasSubstr("'XID_4000','0' of which the front keeps no record"));
}

TEST_F(ShardXa, ASpiderFrontIsToldByItsTableOrItsVariables) {
  server->On("SELECT ENGINE FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = "
             "'accounts'",
             FakeResult::Rows({"ENGINE"}, {{"SPIDER"}}));
  auto conn = Conn();
  EXPECT_TRUE(IsShardedFront(ctx, conn));
  server->On("SELECT ENGINE FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = "
             "'accounts'",
             FakeResult::Rows({"ENGINE"}, {{"InnoDB"}}));
  EXPECT_FALSE(IsShardedFront(ctx, conn));
  server->On("SHOW GLOBAL VARIABLES LIKE 'spider_internal_xa'",
             FakeResult::Rows({"Variable_name", "Value"}, {{"spider_internal_xa", "ON"}}));
  EXPECT_TRUE(IsShardedFront(ctx, conn));
}

}  // namespace
}  // namespace transfer
