#include "pkg/transfer/core/xa_id.h"

#include <fmt/format.h>

#include <charconv>

namespace transfer {

namespace {

constexpr std::string_view kGtridPrefix = "XID_";

std::optional<int64_t> ParseDecimal(std::string_view text) {
  int64_t v = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, v);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return v;
}

}  // namespace

std::string XaGtrid(int64_t startTs) { return fmt::format("{}{}", kGtridPrefix, startTs); }

std::string XaBqual(int64_t branch) { return fmt::format("{}", branch); }

std::string XaIdLiteral(int64_t startTs, int64_t branch) {
  return fmt::format("'{}','{}'", XaGtrid(startTs), XaBqual(branch));
}

std::optional<DriverXaId> ParseDriverXaId(int64_t formatID, std::string_view gtrid, std::string_view bqual) {
  if (formatID != kDriverXaFormatID || !gtrid.starts_with(kGtridPrefix)) return std::nullopt;
  const auto startTs = ParseDecimal(gtrid.substr(kGtridPrefix.size()));
  const auto branch = ParseDecimal(bqual);
  if (!startTs || !branch) return std::nullopt;
  // Formatting back is the test: whatever the two makers above cannot produce is not ours.
  if (XaGtrid(*startTs) != gtrid || XaBqual(*branch) != bqual) return std::nullopt;
  return DriverXaId{*startTs, *branch};
}

}  // namespace transfer
