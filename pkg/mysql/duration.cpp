#include "pkg/mysql/duration.h"

#include <cstdint>
#include <limits>

namespace mysql {
namespace {

struct Unit {
  std::string_view name;
  int64_t nanos;
};

// Longest names first, so that "ms" is not read as "m".
constexpr Unit kUnits[] = {
    {"ns", 1},
    {"us", 1'000},
    {"\xC2\xB5s", 1'000},  // U+00B5 micro sign
    {"\xCE\xBCs", 1'000},  // U+03BC Greek small letter mu
    {"ms", 1'000'000},
    {"s", 1'000'000'000},
    {"m", 60'000'000'000},
    {"h", 3'600'000'000'000},
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

errors::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  const auto bad = [&] { return errors::Fail(errors::Errorf("invalid duration {:?}", text)); };
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return bad();

  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  int64_t total = 0;
  while (!s.empty()) {
    // Whole part.
    int64_t whole = 0;
    size_t i = 0;
    bool overflow = false;
    while (i < s.size() && IsDigit(s[i])) {
      if (whole > (kMax - (s[i] - '0')) / 10) overflow = true;
      if (!overflow) whole = whole * 10 + (s[i] - '0');
      ++i;
    }
    bool haveWhole = i > 0;
    // Fraction, kept as digits over a power of ten; digits past 18 cannot matter.
    int64_t frac = 0, scale = 1;
    bool haveFrac = false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && IsDigit(s[i])) {
        if (scale < 1'000'000'000'000'000'000) {
          frac = frac * 10 + (s[i] - '0');
          scale *= 10;
        }
        haveFrac = true;
        ++i;
      }
    }
    if (!haveWhole && !haveFrac) return bad();
    s.remove_prefix(i);

    size_t u = 0;
    while (u < s.size() && !IsDigit(s[u]) && s[u] != '.') ++u;
    std::string_view name = s.substr(0, u);
    const Unit* unit = nullptr;
    for (const Unit& k : kUnits) {
      if (k.name == name) unit = &k;
    }
    if (unit == nullptr) {
      if (name.empty()) return errors::Fail(errors::Errorf("missing unit in duration {:?}", text));
      return errors::Fail(errors::Errorf("unknown unit {:?} in duration {:?}", name, text));
    }
    s.remove_prefix(u);

    // frac/scale of a unit, rounded down; long double keeps 64 bits of mantissa.
    const int64_t fracPart = static_cast<int64_t>(static_cast<long double>(frac) * unit->nanos / scale);
    if (overflow || whole > (kMax - fracPart) / unit->nanos) return bad();
    const int64_t v = whole * unit->nanos + fracPart;
    if (total > kMax - v) return bad();
    total += v;
  }
  return std::chrono::nanoseconds(negative ? -total : total);
}

}  // namespace mysql
