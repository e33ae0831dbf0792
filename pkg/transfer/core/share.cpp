#include "pkg/transfer/core/share.h"

#include <charconv>

#include <fmt/format.h>

#include "pkg/mysql/dsn.h"

namespace transfer {

namespace {

// Digits only: from_chars alone would take a sign, and "01" reads as a second name for 1.
bool Decimal(std::string_view text, int64_t& out) {
  if (text.empty() || text.size() > 4 || (text.size() > 1 && text[0] == '0')) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return std::from_chars(text.data(), text.data() + text.size(), out).ec == std::errc();
}

}  // namespace

int64_t Share::Accounts(int64_t rowCount) const {
  if (count == 0) return rowCount < 0 ? 0 : rowCount;
  if (rowCount <= index) return 0;
  return (rowCount - index + count - 1) / count;
}

std::string Share::Text() const { return count == 0 ? std::string() : fmt::format("{}/{}", index, count); }

errors::Result<Share> ParseShare(std::string_view text) {
  if (text.empty()) return Share{};
  const auto bad = [&](std::string_view why) {
    return errors::Fail(errors::Errorf("share {:?} {}", mysql::ShownValue(text), why));
  };
  const size_t slash = text.find('/');
  Share s;
  if (slash == std::string_view::npos || !Decimal(text.substr(0, slash), s.index) ||
      !Decimal(text.substr(slash + 1), s.count)) {
    return bad("is not \"i/n\": process i of n, in decimal (\"0/3\", \"2/3\")");
  }
  if (s.count < 1 || s.count > kMaxShares) {
    return bad(fmt::format("splits the bank among {} processes: between 1 and {} may share it", s.count, kMaxShares));
  }
  if (s.index >= s.count) return bad(fmt::format("names process {} of {}: processes are numbered from 0 to {}",
                                                 s.index, s.count, s.count - 1));
  return s;
}

}  // namespace transfer
