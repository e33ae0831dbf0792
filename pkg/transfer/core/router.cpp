#include "pkg/transfer/core/router.h"

#include <fmt/format.h>

#include <memory>

#include "pkg/transfer/core/config.h"

namespace transfer {

namespace {
constexpr std::string_view kBaseTable = "accounts";
}

bool MultiTableLayout(const Config& conf) { return conf.for_mysql && conf.partitions != 0; }

std::string NumberedName(std::string_view base, int64_t n) { return fmt::format("{}_{:06d}", base, n); }

ScanFunc RouteScan(const Config& conf) {
  if (!MultiTableLayout(conf)) {
    return [] { return std::vector<std::string>{std::string(kBaseTable)}; };
  }
  auto names = std::make_shared<std::vector<std::string>>();
  for (int64_t i = 0; i < conf.partitions; i++) names->push_back(NumberedName(kBaseTable, i));
  return [names] { return *names; };
}

PointFunc RoutePoint(const Config& conf) {
  if (!MultiTableLayout(conf)) {
    return [](int64_t) { return std::string(kBaseTable); };
  }
  const int64_t tables = conf.partitions;
  return [tables](int64_t id) { return NumberedName(kBaseTable, id % tables); };
}

}  // namespace transfer
