// The JSON and TOML string rules side by side: each row is a byte (or bytes) and what each output
// writes for it, so that the two bytes where they part (DEL, the hex case) stay where they are.
#include "pkg/text/quote.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using text::StringRules;

struct Case {
  std::string in;
  std::string json, toml;  // without the surrounding quotes
};

TEST(QuoteTest, JsonAndTomlRules) {
  using namespace std::string_literals;
  const Case cases[] = {
      {"plain", "plain", "plain"},
      {"", "", ""},
      {"\"", "\\\"", "\\\""},
      {"\\", "\\\\", "\\\\"},
      {"'", "'", "'"},
      {"\b\t\n\f\r", "\\b\\t\\n\\f\\r", "\\b\\t\\n\\f\\r"},
      {"\0"s, "\\u0000", "\\u0000"},
      {"\x01", "\\u0001", "\\u0001"},
      {"\a\v", "\\u0007\\u000b", "\\u0007\\u000B"},
      {"\x1b[31m", "\\u001b[31m", "\\u001B[31m"},
      {"\x1f", "\\u001f", "\\u001F"},
      {" ~", " ~", " ~"},
      {"\x7f", "\x7f", "\\u007F"},
      // Non-ASCII passes as it is, valid or not: the reader's parser decides.
      {"caf\xc3\xa9", "caf\xc3\xa9", "caf\xc3\xa9"},
      {"\xe2\x80\xa8", "\xe2\x80\xa8", "\xe2\x80\xa8"},
      {"\xff\xfe", "\xff\xfe", "\xff\xfe"},
      {"\xc3", "\xc3", "\xc3"},
      {"\xc2\x85", "\xc2\x85", "\xc2\x85"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text::Quoted(c.in, StringRules::kJson), "\"" + c.json + "\"") << testing::PrintToString(c.in);
    EXPECT_EQ(text::Quoted(c.in, StringRules::kToml), "\"" + c.toml + "\"") << testing::PrintToString(c.in);
  }
}

TEST(QuoteTest, AppendsToWhatIsThere) {
  std::string out = "key=";
  text::AppendQuoted(out, "a\"b", StringRules::kJson);
  EXPECT_EQ(out, "key=\"a\\\"b\"");
}

}  // namespace
