#include "pkg/transfer/core/router.h"

#include <gtest/gtest.h>

#include "pkg/transfer/core/config.h"

namespace transfer {
namespace {

TEST(Router, SingleTableUnlessForMysqlWithPartitions) {
  struct Case {
    bool forMysql;
    int64_t partitions;
  };
  for (Case c : {Case{false, 8}, Case{true, 0}, Case{false, 0}}) {
    Config conf;
    conf.for_mysql = c.forMysql;
    conf.partitions = c.partitions;
    EXPECT_EQ(RouteScan(conf)(), std::vector<std::string>{"accounts"});
    auto point = RoutePoint(conf);
    for (int64_t id : {0, 7, 13, 999999}) EXPECT_EQ(point(id), "accounts");
  }
}

TEST(Router, MultiTablePlacesIdModN) {
  Config conf;
  conf.for_mysql = true;
  conf.partitions = 8;
  auto scan = RouteScan(conf)();
  ASSERT_EQ(scan.size(), 8u);
  EXPECT_EQ(scan.front(), "accounts_000000");
  EXPECT_EQ(scan.back(), "accounts_000007");
  auto point = RoutePoint(conf);
  EXPECT_EQ(point(13), "accounts_000005");
  EXPECT_EQ(point(8), "accounts_000000");

  conf.partitions = 1;
  EXPECT_EQ(RouteScan(conf)(), std::vector<std::string>{"accounts_000000"});
  EXPECT_EQ(RoutePoint(conf)(12345), "accounts_000000");
}

TEST(Router, LargeTableNumbersAreNotTruncated) {
  EXPECT_EQ(NumberedName("accounts", 1234567), "accounts_1234567");
  EXPECT_EQ(NumberedName("index_balance", 3), "index_balance_000003");
}

}  // namespace
}  // namespace transfer
