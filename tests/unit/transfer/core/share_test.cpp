// A share of the bank: the text a scheduler's index becomes, and the accounts each share holds.
#include "pkg/transfer/core/share.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "pkg/transfer/core/config.h"

namespace transfer {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(Share, ParsesProcessIOfN) {
  struct Case {
    std::string text;
    Share want;
  };
  for (const Case& c : {Case{"", Share{}}, Case{"0/1", Share{0, 1}}, Case{"2/3", Share{2, 3}},
                        Case{"63/64", Share{63, 64}}}) {
    SCOPED_TRACE(c.text);
    auto got = ParseShare(c.text);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(got->Text(), c.text);
  }
}

TEST(Share, RefusesWhatNamesNoProcessOfABound) {
  struct Case {
    std::string text;
    std::string why;
  };
  const Case cases[] = {
      {"3/3", "names process 3 of 3: processes are numbered from 0 to 2"},
      {"0/0", "splits the bank among 0 processes: between 1 and 64 may share it"},
      {"0/65", "splits the bank among 65 processes"},
      {"1", "is not \"i/n\""},
      {"a/b", "is not \"i/n\""},
      {"-1/3", "is not \"i/n\""},
      {"+1/3", "is not \"i/n\""},
      {"01/3", "is not \"i/n\""},
      {" 1/3", "is not \"i/n\""},
      {"1/3 ", "is not \"i/n\""},
      {"1/3/4", "is not \"i/n\""},
      {"/3", "is not \"i/n\""},
      {"99999999999999999999/3", "is not \"i/n\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseShare(c.text);
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().Message(), HasSubstr(c.why));
  }
  // A DSN given where the share goes keeps its password.
  auto dsn = ParseShare("bank:hunter2@tcp(10.0.0.1:3306)/test");
  ASSERT_FALSE(dsn);
  EXPECT_THAT(dsn.error().Message(), Not(HasSubstr("hunter2")));
}

// Every account is in exactly one share of a count, and each share's ids are what Id walks.
TEST(Share, TheSharesOfACountSplitEveryBankWhole) {
  for (int64_t rows = 0; rows <= 20; rows++) {
    EXPECT_EQ(Share{}.Accounts(rows), rows);
    for (int64_t n = 1; n <= 8; n++) {
      std::set<int64_t> seen;
      for (int64_t i = 0; i < n; i++) {
        const Share s{i, n};
        for (int64_t k = 0; k < s.Accounts(rows); k++) {
          const int64_t id = s.Id(k);
          EXPECT_TRUE(s.Holds(id));
          EXPECT_LT(id, rows);
          EXPECT_TRUE(seen.insert(id).second) << "id " << id << " in two shares";
        }
        for (int64_t id = 0; id < rows; id++) EXPECT_EQ(s.Holds(id), id % n == i);
      }
      EXPECT_EQ(static_cast<int64_t>(seen.size()), rows) << rows << " accounts in " << n << " shares";
    }
  }
}

TEST(Share, TheKeyIsDecodedEchoedAndRefusedNamingItsLine) {
  auto conf = DecodeConfig("row_count = 9\nshard = \"1/3\"\n");
  ASSERT_TRUE(conf) << conf.error().Message();
  EXPECT_EQ(conf->shard, (Share{1, 3}));
  EXPECT_THAT(EchoConfig(*conf), HasSubstr("\nshard = \"1/3\"\n"));
  EXPECT_THAT(ConfigJson(*conf), HasSubstr("\"shard\":\"1/3\""));
  EXPECT_EQ(DecodeConfig(EchoConfig(*conf))->shard, conf->shard);

  auto bad = DecodeConfig("\nshard = \"3/3\"\n");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            "toml: line 2: key \"shard\": share \"3/3\" names process 3 of 3: processes are numbered from 0 to 2");
  auto number = DecodeConfig("shard = 1\n");
  ASSERT_FALSE(number);
  EXPECT_EQ(number.error().Message(), "toml: line 1: key \"shard\" must be a string, \"i/n\", found an integer");
}

}  // namespace
}  // namespace transfer
