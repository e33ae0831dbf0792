#include "cmd/transfer/run.h"

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "pkg/duration/duration.h"
#include "pkg/transfer/checks/explain.h"
#include "pkg/transfer/failure/err.h"
#include "pkg/transfer/failure/failure.h"
#include "pkg/transfer/run/end_count.h"
#include "pkg/transfer/run/metrics_server.h"
#include "pkg/transfer/run/report_file.h"
#include "pkg/transfer/run/reporter.h"
#include "pkg/transfer/run/run_record.h"
#include "pkg/transfer/run/shard_evidence.h"
#include "pkg/transfer/run/stall_watch.h"
#include "pkg/transfer/core/router.h"
#include "pkg/transfer/txn/read.h"
#include "pkg/transfer/run/summary.h"
#include "pkg/transfer/txn/recover.h"

namespace cmd {

namespace {

using Clock = std::chrono::steady_clock;

// How long the transfers in flight may take to finish after a stop before they are cut short.
constexpr std::chrono::seconds kStopGrace{10};
// How long a second signal waits for the workers before the process ends regardless.
constexpr std::chrono::seconds kAtOnceGrace{2};
// How long the count at the end is tried after a run that failed anyway: a server that answers
// gives the loss its size, one that does not changes nothing. A run that is to pass waits for the
// count as long as it would wait for a transfer (give_up_after).
constexpr std::chrono::seconds kCountAfterFailure{10};

// What the stop watch saw, for the verdict.
struct StopState {
  std::atomic<bool> requested{false};
  std::atomic<int> signal{0};   // the first signal; 0 when the duration passed
  std::atomic<int> atOnce{0};   // a second signal
};

// Waits for the duration or a signal, then stops the run in order; cuts it short at a second
// signal or when the rounds in flight take too long. Returns when the run has ended (`ended`).
void StopWhenAsked(const context::Context& ended, std::optional<Clock::time_point> until, transfer::App& app,
                   const logging::Logger& logger, const context::CancelFunc& cutShort, StopSignals& signals,
                   StopState& state) {
  const int sig = signals.Wait(1, ended, until);
  if (ended.Done()) return;
  state.signal = sig;
  state.requested = true;
  logger.Info(sig != 0 ? "Stop signal received: finishing the rounds in flight (a second signal stops at once)."
                       : "Duration reached: finishing the rounds in flight.");
  app.Stop();
  const int second = signals.Wait(2, ended, Clock::now() + kStopGrace);
  if (ended.Done()) return;
  if (second != 0) {
    state.atOnce = second;
    logger.WithoutStack().Warn("Second stop signal: stopping at once.");
    // Main ends the run with its summary once the rounds return; should one not, this ends it.
    std::thread([second] {
      std::this_thread::sleep_for(kAtOnceGrace);
      FinishNow(Outcome::SecondSignalRoundsStuck(second));
    }).detach();
  } else {
    logger.WithoutStack().Warn(
        "Rounds in flight did not finish in time: cutting them short; an XA branch they left prepared is ended by "
        "the next start.",
        {logging::String("waited", duration::Format(kStopGrace))});
  }
  cutShort();
}

// The count at the end, ended early by a signal: a second one overall stops at once (`atOnce`), a
// first (the run ended by its duration) gives the count up.
transfer::EndCount CountUnlessStopped(const context::Context& root, const transfer::RunAssembly& run,
                                      std::chrono::nanoseconds patience, const logging::Logger& logger,
                                      StopSignals& signals, StopState& state) {
  auto [counting, stopCounting] = context::WithCancel(root);
  const int before = signals.Count();
  std::jthread watch([&, before, stopCounting = stopCounting, counting = counting] {
    const int sig = signals.Wait(before + 1, counting);
    if (sig == 0) return;
    if (before >= 1) {
      state.atOnce = sig;
      logger.WithoutStack().Warn("Second stop signal: the count at the end is given up.");
    } else {
      state.signal = sig;
      logger.WithoutStack().Warn("Stop signal received: the count at the end is given up.");
    }
    stopCounting();
  });
  transfer::EndCount count = transfer::CountHeld(counting, run, patience);
  stopCounting();
  return count;
}

// How long the end of a run spends ending the XA branches its rounds left prepared.
constexpr std::chrono::seconds kEndBranchesWait{15};

// The branches this run left prepared, ended where they can be (a run that stopped cut some of its
// commits short), and those still prepared afterwards, on every node.
std::vector<std::string> EndBranchesLeft(const context::Context& root, const transfer::RunAssembly& run,
                                         const transfer::Config& conf, const logging::Logger& logger) {
  std::vector<std::string> left;
  if (!transfer::RunsXa(conf) || run.services.empty()) return left;
  const transfer::Services& first = *run.services.front();
  transfer::RecoverOptions opts;
  if (conf.enable_cts) opts.commitTs = first.tso->Next();
  opts.shards = run.shards;
  auto [ctx, done] = context::WithTimeout(root, kEndBranchesWait);
  for (const auto& services : run.services) {
    auto still = transfer::EndThisRunsBranches(ctx, services->connector->Raw(), opts, first.xaTag);
    if (!still) {
      logger.WithoutStack().Warn("The XA branches this run may have left prepared could not be looked for.",
                                 {logging::Err(still.error())});
      continue;
    }
    left.insert(left.end(), still->begin(), still->end());
  }
  done();
  return left;
}

// How long the end spends reading the shards' figures and asking where an account lives.
constexpr std::chrono::seconds kShardsWait{15};

// The shards' verdict takes over from a check's wrong total, or odd versions, that it explains, and
// from a run that found nothing: the bank is not whole. A lost commit stays the verdict it is.
bool ShardVerdictTakesOver(const errors::Error& err, transfer::StopReason reason) {
  if (reason != transfer::StopReason::kInconsistency) return true;
  if (errors::As<transfer::TotalNotMatchError>(err)) return true;
  const auto* a = errors::As<transfer::Anomaly>(err);
  return a != nullptr && (a->kind == "odd_versions" || a->kind == "lost_rows");
}

// Why the run ended; a stop asked for also clears the cancellation it caused.
transfer::StopReason ReasonFor(errors::Error& err, const StopState& state) {
  if (err && transfer::IsInconsistency(err)) return transfer::StopReason::kInconsistency;
  if (state.requested && (!err || errors::Is(err, context::Canceled()))) {
    err = {};
    return state.signal != 0 ? transfer::StopReason::kSignal : transfer::StopReason::kDuration;
  }
  // No error and no stop: nothing was registered.
  return err ? transfer::StopReason::kFailure : transfer::StopReason::kDuration;
}

}  // namespace

Outcome RunToTheEnd(const context::Context& root, const transfer::Config& conf, transfer::RunAssembly& run,
                    const logging::Logger& logger, StopSignals& signals,
                    std::unique_ptr<transfer::MetricsServer>& server, transfer::BankLock* bankLock) {
  transfer::App& app = *run.app;
  transfer::Metrics& metrics = *run.metrics;
  const transfer::PluginRoles roles = transfer::RolesOf(conf);
  const Clock::time_point start = Clock::now();
  const transfer::ReportHeader header{transfer::UtcNow(), 10, transfer::ConfigJson(conf), conf.shard};
  transfer::RunRecord record;
  auto writeReport = [&](const transfer::RunSummary* summary, const transfer::Diagnosis* diagnosis,
                         const transfer::ReportOutcome* outcome = nullptr) {
    if (conf.report_file.empty()) return errors::Error();
    return transfer::WriteFileAtomically(conf.report_file,
                                         transfer::ReportJson(header, record.Series(), summary, diagnosis, outcome));
  };
  // A report that cannot be written is better known before the run than after it.
  if (errors::Error err = writeReport(nullptr, nullptr)) return Outcome::StartFailed(err.Message());

  if (server) {
    server->SetSnapshot([&metrics, &roles, ssot = run.sourceTruth] {
      transfer::MetricsSnapshot s =
          metrics.Snapshot([&roles](std::string_view name) { return roles.movesMoney.contains(name); });
      if (ssot) s.ssotEntries = ssot->Entries();
      return s;
    });
    logger.Info("Serving metrics.", {logging::String("url", "http://" + server->Address() + "/metrics")});
  }

  // Before the workers start, which read it.
  if (bankLock != nullptr) app.OnServerMaybeLost([bankLock, &app] { bankLock->Suspect(app.Gate()); });
  auto [runCtx, cutShort] = context::WithCancel(root);
  StopState stop;
  errors::Error err;
  {
    context::TaskGroup group(runCtx);
    // The reporters stop at the first failed round, not when the last worker has wound down.
    auto [reportCtx, stopReport] = context::WithCancel(group.Ctx());
    group.Go([&app, stopReport](const context::Context& ctx) {
      errors::Error e = app.Run(ctx, stopReport);
      stopReport();
      return e;
    });
    transfer::ReportSinks sinks{&record, start, [&] {
                                  if (errors::Error e = writeReport(nullptr, nullptr)) {
                                    logger.WithoutStack().Warn("Report file not written.", {logging::Err(e)});
                                  }
                                }, run.copies.get()};
    group.Go([&metrics, logger, reportCtx, sinks](const context::Context&) {
      transfer::Report(reportCtx, metrics, logger, std::chrono::seconds(10), sinks);
      return errors::Error();
    });
    group.Go([&app, logger, reportCtx](const context::Context&) {
      transfer::WatchStalls(reportCtx, app, logger);
      return errors::Error();
    });
    if (bankLock != nullptr) {
      group.Go([bankLock, &app, reportCtx](const context::Context&) { return bankLock->Watch(reportCtx, app.Gate()); });
    }
    std::optional<Clock::time_point> until;
    if (conf.duration > std::chrono::nanoseconds::zero()) until = duration::EndAfter(start, conf.duration);
    group.Go([&app, &stop, &signals, logger, reportCtx, cutShort, until](const context::Context&) {
      StopWhenAsked(reportCtx, until, app, logger, cutShort, signals, stop);
      return errors::Error();
    });
    err = group.Wait();
  }
  const auto ran = Clock::now() - start;

  transfer::StopReason reason = ReasonFor(err, stop);
  // Before the count: a lone branch 2 that is committed now adds to what the tables hold.
  std::vector<std::string> preparedLeft;
  if (stop.atOnce.load() == 0) preparedLeft = EndBranchesLeft(root, run, conf, logger);
  // What the tables hold against what was acknowledged: a crash or a failover that lost the last
  // commits keeps the total whole, and only the count tells. A run passes only once it is made;
  // after a failure it gives the loss its size. Not after a second signal, which stops at once.
  std::optional<transfer::EndCount> count;
  if (stop.atOnce.load() == 0) {
    const bool passing = reason == transfer::StopReason::kDuration || reason == transfer::StopReason::kSignal;
    const std::chrono::nanoseconds patience =
        passing ? std::max<std::chrono::nanoseconds>(conf.give_up_after, kCountAfterFailure) : kCountAfterFailure;
    count = CountUnlessStopped(root, run, patience, logger, signals, stop);
    errors::Error judged = transfer::JudgeCount(*count);
    if (judged && transfer::IsInconsistency(judged) && reason != transfer::StopReason::kInconsistency) {
      logger.WithoutStack().Error("Inconsistency found.", {logging::String("error", judged.Message())});
      err = judged;
      reason = transfer::StopReason::kInconsistency;
    } else if (judged && passing && stop.atOnce.load() == 0) {
      err = judged;
      reason = transfer::StopReason::kFailure;
    }
  }

  // What the shards hold once the run's own branches are ended: a part of a transfer one of them
  // holds prepared, or lost, shows here whatever the front says.
  std::vector<transfer::ShardState> shardsAtEnd;
  std::optional<transfer::Diagnosis> overtaken;  // the check's finding the shards' verdict explains
  if (!run.shards->empty() && stop.atOnce.load() == 0) {
    auto [shardCtx, shardsDone] = context::WithTimeout(root, kShardsWait);
    mysql::Pool* front = &run.services.front()->connector->Raw();
    shardsAtEnd = transfer::SettleShardStates(
        shardCtx, [&] { return transfer::ReadShardStates(shardCtx, *run.shards, front); }, conf);
    shardsDone();
    for (const std::string& line : transfer::ShardLines(shardsAtEnd)) logger.Info(line);
    if (errors::Error verdict = transfer::JudgeShards(shardsAtEnd, conf); verdict && ShardVerdictTakesOver(err, reason)) {
      if (reason == transfer::StopReason::kInconsistency) overtaken = transfer::Explain(err, run.journal.get(), app.Traces());
      if (reason != transfer::StopReason::kInconsistency) {
        logger.WithoutStack().Error("Inconsistency found.", {logging::String("error", verdict.Message())});
      }
      err = verdict;
      reason = transfer::StopReason::kInconsistency;
    }
  }

  for (const std::string& line : transfer::FailureLines(transfer::FailuresOf(metrics.Totals()), "Failures in total"))
    logger.Info(line);
  for (const std::string& line : transfer::NodeLines(app.NodeTotals())) logger.Info(line);
  transfer::RunSummary summary = transfer::Summarize(metrics, roles, ran, reason, err);
  summary.preparedLeft = std::move(preparedLeft);
  summary.shards = shardsAtEnd;
  for (const std::string& line : transfer::SummaryLines(summary)) logger.Info(line);
  std::optional<transfer::Diagnosis> diagnosis;
  if (reason == transfer::StopReason::kInconsistency) {
    const transfer::NodeNameFn nodeName = [&run](int node) {
      return node >= 0 && static_cast<size_t>(node) < run.nodeNames.size() ? run.nodeNames[static_cast<size_t>(node)]
                                                                            : std::string();
    };
    // Behind a sharded front, or on a front that partitions the table: which server holds an account.
    transfer::AccountLocator where;
    auto [whereCtx, whereDone] = context::WithTimeout(root, kShardsWait);
    if (!run.services.empty()) {
      where = [&run, whereCtx = whereCtx](int64_t id) {
        return transfer::WhereIs(whereCtx, *run.shards, run.services.front()->connector->Raw(), id);
      };
    }
    diagnosis = transfer::Explain(err, run.journal.get(), app.Traces(), nodeName, where);
    // The shards' verdict stands on their sums: which transfer the bank holds half of, and where
    // each half is, from every account as it stands now that no transfer runs.
    if (diagnosis && errors::As<transfer::Anomaly>(err) && !shardsAtEnd.empty() && run.journal) {
      if (auto conn = run.services.front()->connector->Get(whereCtx)) {
        if (auto read = transfer::ReadAccounts(whereCtx, *conn, {.tables = transfer::RouteScan(conf)()})) {
          for (const std::string& line : transfer::PlaceHalfTransfers(*read, *run.journal, app.Traces(), where)) {
            diagnosis->lines.push_back(line);
          }
        }
      }
    }
    whereDone();
    if (diagnosis && overtaken) {
      diagnosis->lines.push_back("a check found it first: " + overtaken->headline);
      for (const std::string& line : overtaken->lines) diagnosis->lines.push_back("  " + line);
    }
    // The size of what was lost, or that nothing acknowledged is missing from the tables (a stale read).
    if (count && count->acknowledged > 0 && !errors::As<transfer::MissingTransfers>(err)) {
      if (!diagnosis) {
        const std::string& text = err.Message();
        diagnosis = transfer::Diagnosis{.headline = text.substr(0, text.find('\n')), .lines = {}, .findings = {}};
      }
      diagnosis->lines.push_back(transfer::DescribeCount(*count));
    }
  }
  Outcome ended = RunEnded(summary, err, stop.atOnce.load());
  const transfer::ReportOutcome outcome{ExitStatus(ended), ended.line};
  if (errors::Error e = writeReport(&summary, diagnosis ? &*diagnosis : nullptr, &outcome)) {
    logger.WithoutStack().Warn("Report file not written.", {logging::Err(e)});
  }
  server.reset();

  if (diagnosis) logging::LinePrint("Diagnosis: " + transfer::Render(*diagnosis));
  return ended;
}

}  // namespace cmd
