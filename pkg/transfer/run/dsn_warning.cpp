#include "pkg/transfer/run/dsn_warning.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "pkg/mysql/dsn.h"

namespace transfer {

void WarnIgnoredDSNParams(const logging::Logger& logger, std::string_view which, std::string_view dsn) {
  auto parsed = mysql::ParseDSN(dsn);
  if (!parsed || parsed->ignored.empty()) return;
  const std::string names = fmt::format("{}", fmt::join(parsed->ignored, ","));
  // The names say it all; the stack of start-up would not.
  logger.WithoutStack().Warn("DSN parameters ignored: they mean nothing to this client.",
                             {logging::String("dsn", which), logging::String("params", names)});
}

}  // namespace transfer
