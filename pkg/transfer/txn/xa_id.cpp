#include "pkg/transfer/txn/xa_id.h"

#include <fmt/format.h>

#include <charconv>
#include <random>

namespace transfer {

namespace {

constexpr std::string_view kGtridPrefix = "XID_";
constexpr size_t kTagLength = 8;

std::optional<int64_t> ParseDecimal(std::string_view text) {
  int64_t v = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, v);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return v;
}

bool IsTag(std::string_view t) {
  if (t.size() != kTagLength) return false;
  for (char c : t) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

std::string NewXaProcessTag() {
  std::random_device entropy;
  return fmt::format("{:08x}", static_cast<uint32_t>(entropy()));
}

std::string XaGtrid(const DriverXaId& id) {
  if (id.tag.empty()) return fmt::format("{}{}", kGtridPrefix, id.startTs);
  return fmt::format("{}{}_{}", kGtridPrefix, id.startTs, id.tag);
}

std::string XaBqual(const DriverXaId& id) { return fmt::format("{}", id.branch); }

std::string XaTagLockName(std::string_view tag) { return fmt::format("transfer:xa:{}", tag); }

std::string XaIdLiteral(const DriverXaId& id) { return fmt::format("'{}','{}'", XaGtrid(id), XaBqual(id)); }

std::optional<DriverXaId> ParseDriverXaId(int64_t formatID, std::string_view gtrid, std::string_view bqual) {
  if (formatID != kDriverXaFormatID || !gtrid.starts_with(kGtridPrefix)) return std::nullopt;
  std::string_view rest = gtrid.substr(kGtridPrefix.size());
  std::string_view tag;
  if (const size_t sep = rest.find('_'); sep != std::string_view::npos) {
    tag = rest.substr(sep + 1);
    rest = rest.substr(0, sep);
    if (!IsTag(tag)) return std::nullopt;
  }
  const auto startTs = ParseDecimal(rest);
  const auto branch = ParseDecimal(bqual);
  if (!startTs || !branch) return std::nullopt;
  DriverXaId id{*startTs, *branch, std::string(tag)};
  // Formatting back is the test: whatever XaGtrid and XaBqual cannot produce is not ours.
  if (XaGtrid(id) != gtrid || XaBqual(id) != bqual) return std::nullopt;
  return id;
}

}  // namespace transfer
