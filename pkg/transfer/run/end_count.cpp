#include "pkg/transfer/run/end_count.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "pkg/duration/duration.h"
#include "pkg/logutils/ctx.h"
#include "pkg/transfer/core/clock.h"
#include "pkg/transfer/core/router.h"
#include "pkg/transfer/failure/backoff.h"
#include "pkg/transfer/failure/err.h"
#include "pkg/transfer/failure/failure.h"

namespace transfer {

namespace {

// How often a long wait for the count names the nodes it waits for.
constexpr std::chrono::seconds kNoteEvery{10};

std::string NodeName(const RunAssembly& run, size_t i) {
  if (i < run.nodeNames.size() && !run.nodeNames[i].empty()) return run.nodeNames[i];
  return run.services.size() == 1 ? "the server" : fmt::format("node {}", i + 1);
}

// Behind a sharded front the shards hold the versions themselves: when the front cannot answer
// (a backend it waits on, a session it refuses), their sum is the count.
errors::Result<int64_t> SumOnShards(const context::Context& ctx, const ShardServers& shards) {
  int64_t sum = 0;
  for (const ShardServer& shard : shards) {
    int64_t part = 0;
    if (errors::Error err = shard.pool->QueryRow(ctx, "SELECT COALESCE(SUM(version), 0) FROM accounts").Scan(part)) {
      return errors::Fail(errors::Wrapf(err, "summing the versions on {} failed: {}", shard.Label(), err));
    }
    sum += part;
  }
  return sum;
}

}  // namespace

errors::Result<int64_t> SumOfVersions(const context::Context& ctx, const Services& services) {
  auto conn = services.connector->Get(ctx);
  if (!conn) return errors::Fail(conn.error());
  int64_t sum = 0;
  for (const std::string& table : RouteScan(*services.conf)()) {
    int64_t part = 0;
    if (errors::Error err =
            conn->QueryRow(ctx, fmt::format("SELECT COALESCE(SUM(version), 0) FROM {}", table)).Scan(part)) {
      return errors::Fail(errors::Wrap(err, fmt::format("summing the versions of {} failed", table)));
    }
    sum += part;
  }
  return sum;
}

int64_t EndCount::Missing() const {
  if (!held) return 0;
  const int64_t missing = static_cast<int64_t>(acknowledged) - *held;
  return missing > 0 ? missing : 0;
}

EndCount CountHeld(const context::Context& ctx, const RunAssembly& run, std::chrono::nanoseconds patience) {
  EndCount out;
  if (run.acked == nullptr) return out;
  out.acknowledged = run.acked->Committed();
  out.inDoubt = run.acked->InDoubt();
  if (out.acknowledged == 0) return out;

  const std::shared_ptr<const Clock> clock = ClockOf(ctx);
  const logging::Logger logger = logutils::FromContext(ctx).WithoutStack();
  const Clock::TimePoint started = clock->Now();
  const Clock::TimePoint deadline = started + patience;
  Clock::TimePoint nextNote = started + kNoteEvery;
  std::vector<std::optional<int64_t>> sums(run.services.size());
  std::vector<errors::Error> errs(run.services.size());
  // A node that refuses the statement for good is not asked again.
  std::vector<bool> refused(run.services.size(), false);
  Backoff backoff;
  for (;;) {
    std::optional<int64_t> most;
    bool every = true;
    for (size_t i = 0; i < run.services.size(); i++) {
      if (!sums[i] && !refused[i]) {
        auto sum = SumOfVersions(ctx, *run.services[i]);
        if (!sum && run.shards != nullptr && !run.shards->empty() && !ctx.Done()) {
          if (auto onShards = SumOnShards(ctx, *run.shards)) {
            logger.Info("The front did not answer the count; the shards did.", {logging::Err(sum.error())});
            sum = *onShards;
          }
        }
        if (sum) {
          sums[i] = *sum;
        } else {
          errs[i] = sum.error();
          refused[i] = !ctx.Done() && Classify(errs[i]) == FailureClass::kError;
        }
      }
      if (sums[i] && (!most || *sums[i] > *most)) most = sums[i];
      every = every && (sums[i].has_value() || refused[i]);
    }
    if (most) out.held = (*most - run.versionsAtStart) / 2;
    const Clock::TimePoint now = clock->Now();
    if (every || (out.Made() && out.Missing() == 0) || now >= deadline || ctx.Done()) break;
    if (now >= nextNote) {
      nextNote += kNoteEvery;
      std::vector<std::string> waiting;
      for (size_t i = 0; i < sums.size(); i++) {
        if (!sums[i]) waiting.push_back(fmt::format("{}: {}", NodeName(run, i), errs[i]));
      }
      logger.Info("Waiting for the servers to count the transfers they hold.",
                  {logging::String("waiting_for", fmt::format("{}", fmt::join(waiting, "; "))),
                   logging::String("waited", duration::Format(std::chrono::duration_cast<std::chrono::seconds>(
                                                 now - started))),
                   logging::String("limit", duration::Format(patience))});
    }
    const auto pause = std::min<std::chrono::nanoseconds>(Backoff::Jitter(backoff.Next()), deadline - now);
    if (!clock->SleepFor(ctx, pause)) break;
  }
  out.waited = clock->Now() - started;
  for (size_t i = 0; i < sums.size(); i++) {
    if (sums[i]) continue;
    out.unanswered.push_back(fmt::format("{}: {}", NodeName(run, i), errs[i]));
    out.last = errs[i];
  }
  if (out.Made()) {
    logger.Info("Transfers held at the end.",
                {logging::Int("held", *out.held), logging::Uint("acknowledged", out.acknowledged),
                 logging::Uint("in_doubt", out.inDoubt)});
  }
  return out;
}

errors::Error JudgeCount(const EndCount& count) {
  if (count.acknowledged == 0) return {};
  if (!count.Made()) {
    const std::string waited =
        duration::Format(std::chrono::duration_cast<std::chrono::milliseconds>(count.waited));
    return NewUnavailable(
        "the transfers the tables hold could not be counted at the end",
        fmt::format("{} acknowledged transfers were never counted: no server answered the count within {} ({})",
                    count.acknowledged, waited, fmt::join(count.unanswered, "; ")),
        count.last);
  }
  if (count.Missing() == 0) return {};
  return NewMissingTransfers(
      {.held = *count.held, .acknowledged = count.acknowledged, .inDoubt = count.inDoubt});
}

std::string DescribeCount(const EndCount& count) {
  if (count.acknowledged == 0) return "the count at the end: no transfer was acknowledged";
  if (!count.Made()) {
    return fmt::format("the count at the end could not be made: {}", fmt::join(count.unanswered, "; "));
  }
  const std::string doubt = fmt::format("{} {} in doubt (a commit whose outcome is unknown: a lost answer, or cut "
                                        "short by the stop)",
                                        count.inDoubt, count.inDoubt == 1 ? "was" : "were");
  if (count.Missing() > 0) {
    return fmt::format("the count at the end: at least {} acknowledged transfers are missing (the tables hold the "
                       "work of {} transfers since start-up; {} were acknowledged and {})",
                       count.Missing(), *count.held, count.acknowledged, doubt);
  }
  return fmt::format("the count at the end: the tables hold every acknowledged transfer (the work of {} transfers "
                     "since start-up; {} were acknowledged and {})",
                     *count.held, count.acknowledged, doubt);
}

}  // namespace transfer
