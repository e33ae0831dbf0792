/*
 * Checks that MaskDSN replaces the password of a data source name with four asterisks and leaves
 * the rest as it was, then that a flag listing shows a default through the same function. The
 * table covers passwords containing separators, and inputs with no password, which must come back
 * unchanged.
 */
#include "pkg/transfer/dsn_mask.h"

#include <gtest/gtest.h>

#include "pkg/flag/flag.h"

namespace {

struct MaskCase {
  const char* dsn;
  const char* shown;
};
// GoogleTest finds this by argument lookup and uses it to print the parameter.
void PrintTo(const MaskCase& c, std::ostream* os) { *os << c.dsn; }

class MaskCases : public ::testing::TestWithParam<MaskCase> {};

TEST_P(MaskCases, HidesOnlyThePassword) { EXPECT_EQ(transfer::MaskDSN(GetParam().dsn), GetParam().shown); }

INSTANTIATE_TEST_SUITE_P(
    DSN, MaskCases,
    ::testing::Values(MaskCase{"root:secret@tcp(127.0.0.1:3306)/test", "root:****@tcp(127.0.0.1:3306)/test"},
                      // a password holding '@' and ':' is hidden whole
                      MaskCase{"u:p@ss:w@rd@tcp(h:1)/d", "u:****@tcp(h:1)/d"},
                      MaskCase{"u:pw@unix(/run/mysqld.sock)/d", "u:****@unix(/run/mysqld.sock)/d"},
                      MaskCase{"u:x@tcp(h:1)/d?timeout=5s", "u:****@tcp(h:1)/d?timeout=5s"},
                      // no password to hide
                      MaskCase{"u:@tcp(h:1)/d", "u:@tcp(h:1)/d"}, MaskCase{"u@tcp(h:1)/d", "u@tcp(h:1)/d"},
                      MaskCase{"tcp(h:1)/d", "tcp(h:1)/d"}, MaskCase{"", ""}, MaskCase{"@", "@"},
                      MaskCase{":@", ":@"}, MaskCase{":pw@", ":****@"}));

// The password holds a double quote, yet the expected text has no escaped quote: masking comes
// before quoting. An empty default gets no default note at all.
TEST(DSN, FlagListingShowsMaskedDefault) {
  flag::FlagSet set("general");
  set.String("dsn", "root:top\"secret@tcp(127.0.0.1:3306)/test", "MySQL Data Source Name", transfer::MaskDSN);
  set.String("config", "", "Config file");
  EXPECT_EQ(set.UsageText(),
            "Usage of general:\n"
            "  -config string\n"
            "    \tConfig file\n"
            "  -dsn string\n"
            "    \tMySQL Data Source Name (default \"root:****@tcp(127.0.0.1:3306)/test\")\n");
}

}  // namespace
