#include "pkg/mysql/dsn.h"

#include <gtest/gtest.h>

#include "pkg/flag/flag.h"

namespace {

TEST(DSN, FlagListingShowsMaskedDefault) {
  flag::FlagSet set("general");
  set.String("dsn", "root:top\"secret@tcp(127.0.0.1:3306)/test", "MySQL Data Source Name", mysql::MaskDSN);
  set.String("config", "", "Config file");
  EXPECT_EQ(set.UsageText(),
            "Usage of general:\n"
            "  -config string\n"
            "    \tConfig file\n"
            "  -dsn string\n"
            "    \tMySQL Data Source Name (default \"root:****@tcp(127.0.0.1:3306)/test\")\n");
}

}  // namespace
