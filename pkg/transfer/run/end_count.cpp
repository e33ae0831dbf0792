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
  const Share& share = services.conf->shard;
  int64_t sum = 0;
  for (const std::string& table : RouteScan(*services.conf)()) {
    // NULL for a table without rows; asked without COALESCE, which the simulator does not take.
    std::optional<int64_t> part;
    const std::string statement = fmt::format("SELECT SUM(version) FROM {}", table);
    const errors::Error err =
        share.Whole() ? conn->QueryRow(ctx, statement).Scan(part)
                      : conn->QueryRow(ctx, statement + " WHERE MOD(id, ?) = ?", share.count, share.index).Scan(part);
    if (err) {
      return errors::Fail(errors::Wrap(err, fmt::format("summing the versions of {} failed", table)));
    }
    sum += part.value_or(0);
  }
  return sum;
}

int64_t EndCount::Missing() const {
  if (!held) return 0;
  const int64_t missing = static_cast<int64_t>(acknowledged) - *held;
  return missing > 0 ? missing : 0;
}

int64_t EndCount::VersionsLost() const {
  if (!versions) return 0;
  const int64_t lost = 2 * static_cast<int64_t>(acknowledged) - *versions - static_cast<int64_t>(lostUpdates);
  return lost > 0 ? lost : 0;
}

namespace {

// What each node answered so far; a node that refuses the statement for good is not asked again.
struct NodeCounts {
  explicit NodeCounts(size_t n) : sums(n), errs(n), refused(n, false) {}
  std::vector<std::optional<int64_t>> sums;
  std::vector<errors::Error> errs;
  std::vector<bool> refused;
};

// Asks every node that has not answered yet; true once every node has answered or refused for
// good. `most` is the highest sum any node gave.
bool AskNodes(const context::Context& ctx, const RunAssembly& run, const logging::Logger& logger, NodeCounts& c,
              std::optional<int64_t>& most) {
  bool every = true;
  for (size_t i = 0; i < run.services.size(); i++) {
    if (!c.sums[i] && !c.refused[i]) {
      auto sum = SumOfVersions(ctx, *run.services[i]);
      if (!sum && run.shards != nullptr && !run.shards->empty() && !ctx.Done()) {
        if (auto onShards = SumOnShards(ctx, *run.shards)) {
          logger.Info("The front did not answer the count; the shards did.", {logging::Err(sum.error())});
          sum = *onShards;
        }
      }
      if (sum) {
        c.sums[i] = *sum;
      } else {
        c.errs[i] = sum.error();
        c.refused[i] = !ctx.Done() && Classify(c.errs[i]) == FailureClass::kError;
      }
    }
    if (c.sums[i] && (!most || *c.sums[i] > *most)) most = c.sums[i];
    every = every && (c.sums[i].has_value() || c.refused[i]);
  }
  return every;
}

void NoteWaiting(const logging::Logger& logger, const RunAssembly& run, const NodeCounts& c,
                 std::chrono::nanoseconds waited, std::chrono::nanoseconds patience) {
  std::vector<std::string> waiting;
  for (size_t i = 0; i < c.sums.size(); i++) {
    if (!c.sums[i]) waiting.push_back(fmt::format("{}: {}", NodeName(run, i), c.errs[i]));
  }
  logger.Info("Waiting for the servers to count the transfers they hold.",
              {logging::String("waiting_for", fmt::format("{}", fmt::join(waiting, "; "))),
               logging::String("waited", duration::Format(std::chrono::duration_cast<std::chrono::seconds>(waited))),
               logging::String("limit", duration::Format(patience))});
}

}  // namespace

EndCount CountHeld(const context::Context& ctx, const RunAssembly& run, std::chrono::nanoseconds patience) {
  EndCount out;
  if (run.acked == nullptr) return out;
  out.acknowledged = run.acked->Committed();
  out.inDoubt = run.acked->InDoubt();
  out.lostUpdates = run.acked->LostUpdates();
  if (out.acknowledged == 0) return out;

  const std::shared_ptr<const Clock> clock = ClockOf(ctx);
  const logging::Logger logger = logutils::FromContext(ctx).WithoutStack();
  const Clock::TimePoint started = clock->Now();
  const Clock::TimePoint deadline = started + patience;
  Clock::TimePoint nextNote = started + kNoteEvery;
  NodeCounts counts(run.services.size());
  Backoff backoff;
  for (;;) {
    std::optional<int64_t> most;
    const bool every = AskNodes(ctx, run, logger, counts, most);
    if (most) {
      out.versions = *most - run.versionsAtStart;
      out.held = *out.versions / 2;
    }
    const Clock::TimePoint now = clock->Now();
    if (every || (out.Made() && out.Missing() == 0) || now >= deadline || ctx.Done()) break;
    if (now >= nextNote) {
      nextNote += kNoteEvery;
      NoteWaiting(logger, run, counts, now - started, patience);
    }
    const auto pause = std::min<std::chrono::nanoseconds>(Backoff::Jitter(backoff.Next()), deadline - now);
    if (!clock->SleepFor(ctx, pause)) break;
  }
  out.waited = clock->Now() - started;
  for (size_t i = 0; i < counts.sums.size(); i++) {
    if (counts.sums[i]) continue;
    out.unanswered.push_back(fmt::format("{}: {}", NodeName(run, i), counts.errs[i]));
    out.last = counts.errs[i];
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
  // Overwritten versions are lost updates, reported as such where they were found.
  if (count.lostUpdates > 0 && count.VersionsLost() == 0) return {};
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
  if (count.lostUpdates > 0) {
    // A lost update overwrites one account's version: half of the two a transfer adds, so one lost
    // update shows here as one missing transfer, and tells nothing of a lost commit.
    const int64_t shortBy = 2 * static_cast<int64_t>(count.acknowledged) - *count.versions;
    const int64_t lost = count.VersionsLost();
    const std::string updates =
        fmt::format("{} lost {} found", count.lostUpdates, count.lostUpdates == 1 ? "update" : "updates");
    const std::string head = fmt::format("the count at the end: the tables hold the work of {} transfers since "
                                         "start-up; {} were acknowledged and {}: ",
                                         *count.held, count.acknowledged, doubt);
    const std::string why = "(a lost update leaves one account a version short, half of what a transfer adds, so one "
                            "lost update counts as one missing transfer)";
    if (shortBy <= 0) {
      return head + fmt::format("the versions are not short of what they left, though the {} overwrote {}: "
                                "transfers in doubt that applied make up for them {}",
                                updates, count.lostUpdates, why);
    }
    return head + fmt::format("the versions are {} short of what they left, and the {} overwrote {} of them {}; {}",
                              shortBy, updates, std::min<int64_t>(shortBy, count.lostUpdates), why,
                              lost > 0 ? fmt::format("the other {} are lost commits: at least {} acknowledged "
                                                     "transfers are missing",
                                                     lost, (lost + 1) / 2)
                                       : std::string("no acknowledged commit is missing beyond them"));
  }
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
