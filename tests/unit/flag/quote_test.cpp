/*
 * Checks flag::Quote against a table of inputs and their quoted forms, from plain text and short
 * escapes to control bytes, multi-byte characters and broken UTF-8.
 */
#include "pkg/flag/quote.h"

#include <gtest/gtest.h>

namespace {

struct QuoteCase {
  std::string in;
  std::string out;
};
void PrintTo(const QuoteCase& c, std::ostream* os) { *os << c.out; }

class QuoteCases : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(QuoteCases, MatchesGoStyleQuoting) { EXPECT_EQ(flag::Quote(GetParam().in), GetParam().out); }

INSTANTIATE_TEST_SUITE_P(
    Flag, QuoteCases,
    ::testing::Values(QuoteCase{"", "\"\""}, QuoteCase{"plain text", "\"plain text\""},
                      QuoteCase{"a\"b\\c", "\"a\\\"b\\\\c\""},
                      QuoteCase{"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
                      QuoteCase{std::string("\x00\x1b\x7f", 3), "\"\\x00\\x1b\\x7f\""},
                      QuoteCase{"h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80", "\"h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80\""},
                      // invalid UTF-8: a lone continuation byte, a truncated sequence, an overlong form
                      QuoteCase{"\x80x\xe2\x82", "\"\\x80x\\xe2\\x82\""},
                      QuoteCase{"\xc0\xaf", "\"\\xc0\\xaf\""},
                      // C1 control, no-break space, zero-width space, byte order mark, private use
                      QuoteCase{"\xc2\x85\xc2\xa0\xe2\x80\x8b\xef\xbb\xbf\xf3\xb0\x80\x80",
                                "\"\\u0085\\u00a0\\u200b\\ufeff\\U000f0000\""}));

}  // namespace
