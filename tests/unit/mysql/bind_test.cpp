/*
 * Checks how Bind replaces question marks in a statement with escaped values, and where it must
 * leave them alone. A helper binds with EscapeText as the escape function and gives an empty text
 * after a failure, so a test goes on to its comparison instead of stopping.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "pkg/mysql/arg.h"

namespace mysql {
namespace {

// The same noBackslash goes to the escaping and to the scan for placeholders: if the two disagreed
// about backslashes, they would differ on where a literal ends.
std::string MustBind(std::string_view q, std::vector<Arg> args, bool noBackslash = false) {
  auto r = Bind(
      q, args, [&](std::string& out, std::string_view in) { EscapeText(out, in, noBackslash); },
      noBackslash);
  EXPECT_TRUE(r.has_value()) << r.error().Message();
  return r.value_or("");
}

TEST(Bind, ValuesOfEachKind) {
  // The smallest value is written as a subtraction because 9223372036854775808 alone does not fit
  // a signed 64-bit integer. A bool binds as a number, true as 1.
  EXPECT_EQ(MustBind("SELECT ?, ?, ?, ?, ?", {int64_t{-9223372036854775807 - 1},
                                               uint64_t{18446744073709551615u}, 42, true, nullptr}),
            "SELECT -9223372036854775808, 18446744073709551615, 42, 1, NULL");
  std::optional<int64_t> none, some = 7;
  const char* nullText = nullptr;
  // An empty optional and a null char pointer both bind as NULL, not as an empty text.
  EXPECT_EQ(MustBind("VALUES (?, ?, ?, ?, ?)",
                     {none, some, nullText, std::string("s"), std::string_view("v")}),
            "VALUES (NULL, 7, NULL, 's', 'v')");
  EXPECT_EQ(MustBind("SET read_lsn = ?", {uint32_t{5}}), "SET read_lsn = 5");
}

TEST(Bind, EscapesTexts) {
  const std::pair<std::string, std::string> cases[] = {
      {"it's", "'it\\'s'"},
      {"back\\slash", "'back\\\\slash'"},
      {"\"dq\"", "'\\\"dq\\\"'"},
      {std::string("nul\0byte", 8), "'nul\\0byte'"},
      {"line\nfeed\rret", "'line\\nfeed\\rret'"},
      {"ctrl\x1az", "'ctrl\\Zz'"},
      {"'; DROP TABLE t; --", "'\\'; DROP TABLE t; --'"},
      {"", "''"},
      {"h\xC3\xA9llo \xF0\x9F\x98\x80", "'h\xC3\xA9llo \xF0\x9F\x98\x80'"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(MustBind("?", {in}), want) << in;
  }
  // NO_BACKSLASH_ESCAPES: only quotes are doubled, backslashes are plain characters.
  EXPECT_EQ(MustBind("?", {"it's a \\"}, true), "'it''s a \\'");
}

TEST(Bind, PlaceholdersOnlyOutsideLiteralsAndComments) {
  // In the case with an escaped quote, the backslash keeps the literal open, so its question mark
  // stays and only the later one is bound.
  const std::pair<std::string, std::string> cases[] = {
      {"SELECT '?', ?", "SELECT '?', 1"},
      {"SELECT \"?\", ?", "SELECT \"?\", 1"},
      {"SELECT `a?b` FROM t WHERE x = ?", "SELECT `a?b` FROM t WHERE x = 1"},
      {"SELECT 'it\\'s ?', ?", "SELECT 'it\\'s ?', 1"},
      {"SELECT 'it''s ?', ?", "SELECT 'it''s ?', 1"},
      {"SELECT `a``?`, ?", "SELECT `a``?`, 1"},
      {"/*tr?ce*/SELECT ?", "/*tr?ce*/SELECT 1"},
      {"SELECT ? -- why?\n", "SELECT 1 -- why?\n"},
      {"SELECT ? # why?", "SELECT 1 # why?"},
      {"SELECT 5--?", "SELECT 5--1"},  // "--" without a blank is two minus signs
      {"SELECT 5-?", "SELECT 5-1"},
      {"SELECT 6/?", "SELECT 6/1"},
      {"SELECT ?", "SELECT 1"},
  };
  for (const auto& [q, want] : cases) {
    EXPECT_EQ(MustBind(q, {1}), want) << q;
  }
  // Under NO_BACKSLASH_ESCAPES a backslash does not hide the closing quote.
  EXPECT_EQ(MustBind("SELECT 'a\\', ?", {1}, true), "SELECT 'a\\', 1");
}

TEST(Bind, CountMismatchIsAnError) {
  // The count covers real placeholders only. A literal or comment that is not closed runs to the
  // end of the statement, so a question mark inside it adds nothing and the expected count is 0.
  const std::tuple<std::string, std::vector<Arg>, std::string> cases[] = {
      {"SELECT ?, ?", {1}, "sql: expected 2 arguments, got 1"},
      {"SELECT ?", {1, 2}, "sql: expected 1 arguments, got 2"},
      {"SELECT '?'", {1}, "sql: expected 0 arguments, got 1"},
      {"SELECT 1 /* ? unterminated", {1}, "sql: expected 0 arguments, got 1"},
      {"SELECT 'unterminated ?", {1}, "sql: expected 0 arguments, got 1"},
  };
  for (const auto& [q, args, want] : cases) {
    auto r = Bind(q, args);
    ASSERT_FALSE(r.has_value()) << q;
    EXPECT_EQ(r.error().Message(), want);
  }
  EXPECT_EQ(Bind("SELECT 1", {}).value(), "SELECT 1");
}

}  // namespace
}  // namespace mysql
