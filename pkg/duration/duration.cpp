#include "pkg/duration/duration.h"

#include <cstdint>
#include <optional>
#include <string>

namespace duration {
namespace {

constexpr uint64_t kLimit = uint64_t{1} << 63;  // |INT64_MIN|, the largest magnitude allowed

// Bytes outside printable ASCII are shown as \xNN so an error never carries raw control bytes.
std::string QuoteForError(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || c < 0x20) {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(ch);
    }
  }
  out.push_back('"');
  return out;
}

errors::Error Invalid(std::string_view orig) {
  return errors::New("time: invalid duration " + QuoteForError(orig));
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The leading digits of `s` as an integer; nullopt when it exceeds kLimit.
std::optional<uint64_t> LeadingInt(std::string_view& s) {
  uint64_t x = 0;
  size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    if (x > kLimit / 10) return std::nullopt;
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > kLimit) return std::nullopt;
  }
  s.remove_prefix(i);
  return x;
}

// The leading digits of a fraction. Digits beyond what 63 bits hold are consumed but ignored:
// they are below a nanosecond for every unit.
struct Fraction {
  uint64_t digits = 0;
  double scale = 1;
};

Fraction LeadingFraction(std::string_view& s) {
  Fraction f;
  bool overflow = false;
  size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    if (overflow) continue;
    if (f.digits > (kLimit - 1) / 10) {
      overflow = true;
      continue;
    }
    const uint64_t y = f.digits * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > kLimit) {
      overflow = true;
      continue;
    }
    f.digits = y;
    f.scale *= 10;
  }
  s.remove_prefix(i);
  return f;
}

std::optional<uint64_t> UnitNanos(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\u00b5s" || u == "\u03bcs") return 1'000;
  if (u == "ms") return 1'000'000;
  if (u == "s") return 1'000'000'000;
  if (u == "m") return 60'000'000'000;
  if (u == "h") return 3'600'000'000'000;
  return std::nullopt;
}

}  // namespace

errors::Result<std::chrono::nanoseconds> Parse(std::string_view orig) {
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return errors::Fail(Invalid(orig));

  // Magnitudes are kept unsigned up to 2^63 so that the most negative duration is reachable.
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return errors::Fail(Invalid(orig));

    const size_t before_int = s.size();
    std::optional<uint64_t> v = LeadingInt(s);
    if (!v) return errors::Fail(Invalid(orig));
    const bool has_int = s.size() != before_int;

    Fraction frac;
    bool has_frac = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      const size_t before_frac = s.size();
      frac = LeadingFraction(s);
      has_frac = s.size() != before_frac;
    }
    if (!has_int && !has_frac) return errors::Fail(Invalid(orig));  // ".s", "-.s"

    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !IsDigit(s[i])) ++i;
    if (i == 0) return errors::Fail(errors::New("time: missing unit in duration " + QuoteForError(orig)));
    const std::string_view unit_text = s.substr(0, i);
    s.remove_prefix(i);
    const std::optional<uint64_t> unit = UnitNanos(unit_text);
    if (!unit) {
      return errors::Fail(errors::New("time: unknown unit " + QuoteForError(unit_text) + " in duration " +
                                      QuoteForError(orig)));
    }

    if (*v > kLimit / *unit) return errors::Fail(Invalid(orig));
    uint64_t part = *v * *unit;
    if (frac.digits > 0) {
      // Double precision keeps a fraction of an hour exact to the nanosecond: the added value is
      // below 3.6e12.
      part += static_cast<uint64_t>(static_cast<double>(frac.digits) *
                                    (static_cast<double>(*unit) / frac.scale));
      if (part > kLimit) return errors::Fail(Invalid(orig));
    }
    // Checked before adding: two parts of 2^63 each would wrap the sum around to zero.
    if (part > kLimit - total) return errors::Fail(Invalid(orig));
    total += part;
  }
  if (neg) return std::chrono::nanoseconds(static_cast<int64_t>(uint64_t{0} - total));
  if (total > kLimit - 1) return errors::Fail(Invalid(orig));
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

namespace {

// "<whole>[.<fraction>]" of `v` in units of `unit` nanoseconds, trailing zeros dropped.
std::string Decimal(uint64_t v, uint64_t unit) {
  std::string out = std::to_string(v / unit);
  uint64_t rest = v % unit;
  if (rest == 0) return out;
  std::string frac;
  for (uint64_t scale = unit / 10; scale > 0 && rest > 0; scale /= 10) {
    frac += static_cast<char>('0' + rest / scale);
    rest %= scale;
  }
  return out + "." + frac;
}

}  // namespace

std::string Format(std::chrono::nanoseconds d) {
  const int64_t n = d.count();
  if (n == 0) return "0s";
  // Negated in unsigned arithmetic, where the most negative value has a magnitude too.
  const uint64_t u = n < 0 ? uint64_t{0} - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  const std::string sign = n < 0 ? "-" : "";
  constexpr uint64_t kUs = 1000, kMs = 1000 * kUs, kS = 1000 * kMs, kM = 60 * kS, kH = 60 * kM;
  if (u < kUs) return sign + std::to_string(u) + "ns";
  if (u < kMs) return sign + Decimal(u, kUs) + "us";
  if (u < kS) return sign + Decimal(u, kMs) + "ms";
  std::string out = sign;
  if (u >= kH) out += std::to_string(u / kH) + "h";
  if (u >= kM) out += std::to_string(u % kH / kM) + "m";
  return out + Decimal(u % kM, kS) + "s";
}

}  // namespace duration
