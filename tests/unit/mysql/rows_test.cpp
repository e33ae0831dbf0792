/*
 * Exercises reading a result set: stepping through rows, converting text fields to typed
 * variables, and taking a single row through Row. Next has to succeed before Scan, and Scan
 * returns an error that tests false on success. Conversion is strict, so NULL, stray characters
 * and values too large for the destination are reported. A failure in the source ends the
 * iteration just as the last row does, and Err tells the two apart.
 */
#include "pkg/mysql/rows.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/mysql/errors.h"

namespace mysql {
namespace {

using testing::HasSubstr;

// The second row holds 2^64 - 1, which fits uint64_t but not int64_t, and a NULL note, so it needs
// other destination types than the first.
Rows Accounts() {
  return Rows::FromTable({{"id", "balance", "note"},
                          {{"1", "-100", "x"}, {"18446744073709551615", "7", std::nullopt}}});
}

TEST(Rows, IteratesAndScans) {
  Rows rows = Accounts();
  EXPECT_THAT(rows.Columns(), testing::ElementsAre("id", "balance", "note"));
  ASSERT_TRUE(rows.Next());
  int64_t id = 0, balance = 0;
  std::string note;
  ASSERT_FALSE(rows.Scan(id, balance, note));
  EXPECT_EQ(id, 1);
  EXPECT_EQ(balance, -100);
  EXPECT_EQ(note, "x");
  ASSERT_TRUE(rows.Next());
  uint64_t big = 0;
  int32_t small = 0;
  // Starts with a value to show that NULL clears the optional and does not merely leave it alone.
  std::optional<std::string> maybe = "stale";
  ASSERT_FALSE(rows.Scan(big, small, maybe));
  EXPECT_EQ(big, 18446744073709551615u);
  EXPECT_EQ(small, 7);
  EXPECT_FALSE(maybe.has_value());
  // Running past the last row also closes the rows, which is why the Scan below fails with that
  // message.
  EXPECT_FALSE(rows.Next());
  EXPECT_FALSE(rows.Err());
  EXPECT_THAT(rows.Scan(id, balance, note).Message(), HasSubstr("Rows are closed"));
}

TEST(Rows, ScanErrors) {
  struct Case {
    std::optional<std::string> value;
    std::function<errors::Error(Rows&)> scan;
    std::string want;
  };
  // Each case reads a fresh table of one column and one row, and want may be just a part of the
  // message. 9223372036854775808 is one more than int64_t holds, and 4294967296 is 2^32, too large
  // for int32_t. "-1" for an unsigned type counts as bad syntax, not as out of range. An optional
  // accepts NULL but still rejects text that is no number.
  const Case cases[] = {
      {std::nullopt, [](Rows& r) { int64_t v; return r.Scan(v); },
       "sql: Scan error on column index 0, name \"c\": converting NULL to int64 is unsupported"},
      {std::nullopt, [](Rows& r) { std::string v; return r.Scan(v); },
       "converting NULL to string is unsupported"},
      {"12abc", [](Rows& r) { int64_t v; return r.Scan(v); },
       "converting \"12abc\" to int64: invalid syntax"},
      {"1.5", [](Rows& r) { uint64_t v; return r.Scan(v); }, "to uint64: invalid syntax"},
      {"-1", [](Rows& r) { uint64_t v; return r.Scan(v); }, "to uint64: invalid syntax"},
      {" 1", [](Rows& r) { int64_t v; return r.Scan(v); }, "invalid syntax"},
      {"", [](Rows& r) { int64_t v; return r.Scan(v); }, "invalid syntax"},
      {"9223372036854775808", [](Rows& r) { int64_t v; return r.Scan(v); }, "value out of range"},
      {"4294967296", [](Rows& r) { int32_t v; return r.Scan(v); }, "value out of range"},
      {"x", [](Rows& r) { std::optional<int64_t> v; return r.Scan(v); }, "invalid syntax"},
      {"1", [](Rows& r) { int64_t a, b; return r.Scan(a, b); },
       "sql: expected 1 destination arguments in Scan, not 2"},
  };
  for (const auto& c : cases) {
    Rows rows = Rows::FromTable({{"c"}, {{c.value}}});
    ASSERT_TRUE(rows.Next());
    auto err = c.scan(rows);
    EXPECT_THAT(err.Message(), HasSubstr(c.want));
  }
}

TEST(Rows, ScanBeforeNext) {
  Rows rows = Accounts();
  int64_t a, b;
  std::string c;
  EXPECT_EQ(rows.Scan(a, b, c).Message(), "sql: Scan called without calling Next");
}

TEST(Row, FirstRowNoRowsAndError) {
  int64_t id = 0, balance = 0;
  std::string note;
  // Row reads the first of the two rows and leaves the second unread.
  EXPECT_FALSE(Row(Accounts()).Scan(id, balance, note));
  EXPECT_EQ(id, 1);

  // A header without rows: an empty result must come back as an error, or id would silently keep
  // its old value.
  auto err = Row(Rows::FromTable({{"id"}, {}})).Scan(id);
  EXPECT_TRUE(errors::Is(err, ErrNoRows()));
  EXPECT_EQ(err.Message(), "sql: no rows in result set");

  auto failed = NewServerError(1146, "42S02", "Table 'test.x' doesn't exist");
  // The failed query travels inside Row and comes out of Scan as it went in, so a chained call
  // needs a single check.
  Row row{errors::Result<Rows>(std::unexpected(failed))};
  EXPECT_TRUE(row.Err().SameAs(failed));
  EXPECT_TRUE(row.Scan(id).SameAs(failed));
}

// An iteration error from the source ends Next and is reported, not taken for the end.
TEST(Rows, IterationError) {
  class Failing final : public RowSource {
   public:
    const std::vector<std::string>& Columns() const override { return cols_; }
    bool Next() override { return false; }
    std::optional<std::string_view> Field(size_t) const override { return std::nullopt; }
    errors::Error Err() const override { return errors::New("read failed"); }

   private:
    std::vector<std::string> cols_{"a"};
  };
  Rows rows(std::make_unique<Failing>());
  EXPECT_FALSE(rows.Next());
  EXPECT_EQ(rows.Err().Message(), "read failed");
  int64_t v;
  // Row has to look at Err when Next returns false; otherwise this read failure would be reported
  // as ErrNoRows.
  EXPECT_EQ(Row(std::move(rows)).Scan(v).Message(), "read failed");
}

}  // namespace
}  // namespace mysql
