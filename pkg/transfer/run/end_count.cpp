#include "pkg/transfer/run/end_count.h"

#include <fmt/format.h>

#include "pkg/logutils/ctx.h"
#include "pkg/transfer/core/router.h"
#include "pkg/transfer/failure/err.h"

namespace transfer {

errors::Result<int64_t> SumOfVersions(const context::Context& ctx, const Services& services) {
  auto conn = services.connector->Get(ctx);
  if (!conn) return errors::Fail(conn.error());
  int64_t sum = 0;
  for (const std::string& table : RouteScan(*services.conf)()) {
    int64_t part = 0;
    if (errors::Error err =
            conn->QueryRow(ctx, fmt::format("SELECT COALESCE(SUM(version), 0) FROM {}", table)).Scan(part)) {
      return errors::Fail(errors::Wrapf(err, "summing the versions of {} failed: {}", table, err));
    }
    sum += part;
  }
  return sum;
}

errors::Error CountAtTheEnd(const context::Context& ctx, const RunAssembly& run) {
  if (run.acked == nullptr || run.acked->Committed() == 0) return {};
  std::optional<int64_t> most;
  errors::Error last;
  for (const auto& services : run.services) {
    auto sum = SumOfVersions(ctx, *services);
    if (!sum) {
      last = sum.error();
      continue;
    }
    if (!most || *sum > *most) most = *sum;
  }
  const logging::Logger logger = logutils::FromContext(ctx);
  if (!most) {
    logger.WithoutStack().Warn("The transfers the tables hold could not be counted at the end.",
                               {logging::Err(last)});
    return {};
  }
  const int64_t held = (*most - run.versionsAtStart) / 2;
  const uint64_t acknowledged = run.acked->Committed(), inDoubt = run.acked->InDoubt();
  logger.Info("Transfers held at the end.", {logging::Int("held", held),
                                             logging::Uint("acknowledged", acknowledged),
                                             logging::Uint("in_doubt", inDoubt)});
  if (held >= static_cast<int64_t>(acknowledged)) return {};
  return NewMissingTransfers({.held = held, .acknowledged = acknowledged, .inDoubt = inDoubt});
}

}  // namespace transfer
