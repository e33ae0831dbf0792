#include "cmd/transfer/run.h"

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "cmd/transfer/stop_watch.h"
#include "pkg/transfer/checks/explain.h"
#include "pkg/transfer/core/clock.h"
#include "pkg/transfer/core/router.h"
#include "pkg/transfer/failure/err.h"
#include "pkg/transfer/failure/failure.h"
#include "pkg/transfer/run/end_count.h"
#include "pkg/transfer/run/report_file.h"
#include "pkg/transfer/run/reporter.h"
#include "pkg/transfer/run/run_end.h"
#include "pkg/transfer/run/run_record.h"
#include "pkg/transfer/run/shard_evidence.h"
#include "pkg/transfer/run/stall_watch.h"
#include "pkg/transfer/run/summary.h"
#include "pkg/transfer/txn/read.h"
#include "pkg/transfer/txn/recover.h"

namespace cmd {

namespace {

// How long the count at the end is tried after a run that failed anyway: a server that answers
// gives the loss its size, one that does not changes nothing. A run that is to pass waits for the
// count as long as it would wait for a transfer (give_up_after).
constexpr std::chrono::seconds kCountAfterFailure{10};
// How long the end of a run spends ending the XA branches its rounds left prepared.
constexpr std::chrono::seconds kEndBranchesWait{15};
// How long the end spends reading the shards' figures and asking where an account lives.
constexpr std::chrono::seconds kShardsWait{15};

// A child of `parent` cancelled once `d` has passed on the clock `parent` carries, or when this
// goes, which also ends its timer.
class Timeout {
 public:
  Timeout(const context::Context& parent, std::chrono::nanoseconds d) {
    auto [ctx, cancel] = context::WithCancel(parent);
    ctx_ = ctx;
    cancel_ = cancel;
    const std::shared_ptr<const transfer::Clock> clock = transfer::ClockOf(parent);
    timer_ = std::jthread([ctx = ctx, cancel = cancel, clock, t = clock->Now() + d] {
      if (clock->SleepUntil(ctx, t)) cancel();
    });
  }
  ~Timeout() { cancel_(); }
  Timeout(const Timeout&) = delete;
  Timeout& operator=(const Timeout&) = delete;

  const context::Context& Ctx() const { return ctx_; }

 private:
  context::Context ctx_;
  context::CancelFunc cancel_;
  std::jthread timer_;  // last: joined once cancelled
};

// The report file, rewritten whole each time from the periods `record` holds; nothing without one.
class ReportWriter {
 public:
  ReportWriter(const transfer::Config& conf, transfer::ReportHeader header)
      : path_(conf.report_file), header_(std::move(header)) {}

  // The periods so far, before the run has ended.
  errors::Error Series() const { return Write(transfer::ReportJson(header_, record.Series(), nullptr, nullptr)); }
  // The periods and the record of the end.
  errors::Error End(const transfer::RunEnd& end) const {
    return Write(transfer::EndReportJson(header_, record.Series(), end));
  }

  transfer::RunRecord record;  // the reporter adds to it

 private:
  errors::Error Write(const std::string& text) const {
    if (path_.empty()) return {};
    return transfer::WriteFileAtomically(path_, text);
  }

  std::string path_;
  transfer::ReportHeader header_;
};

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
  const Timeout limit(root, kEndBranchesWait);
  for (const auto& services : run.services) {
    auto still = transfer::EndThisRunsBranches(limit.Ctx(), services->connector->Raw(), opts, first.xaTag);
    if (!still) {
      logger.WithoutStack().Warn("The XA branches this run may have left prepared could not be looked for.",
                                 {logging::Err(still.error())});
      continue;
    }
    left.insert(left.end(), still->begin(), still->end());
  }
  return left;
}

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

// What the workers left for the end to judge.
struct Ran {
  errors::Error err;
  StopState stop;
  std::chrono::nanoseconds took{0};
};

// What the end of the run reads and decides, shared by its steps.
struct EndState {
  const context::Context& root;
  const transfer::Config& conf;
  transfer::RunAssembly& run;
  const logging::Logger& logger;
  StopSignals& signals;
  Ran& ran;
  transfer::StopReason reason = transfer::StopReason::kFailure;
  std::optional<transfer::EndCount> count{};
  std::vector<transfer::ShardState> shards{};
  std::optional<transfer::Diagnosis> overtaken{};  // the check's finding the shards' verdict explains
  Outcome outcome{};
};

// The workers, the reporters, the stall and lock watches and the stop watch, as one task group.
void RunWorkers(const context::Context& root, const transfer::Config& conf, transfer::RunAssembly& run,
                const logging::Logger& logger, StopSignals& signals, transfer::BankLock* bankLock,
                ReportWriter& report, transfer::Clock::TimePoint start, Ran& ran) {
  transfer::App& app = *run.app;
  const std::shared_ptr<const transfer::Clock> clock = transfer::ClockOf(root);
  // Before the workers start, which read it.
  if (bankLock != nullptr) app.OnServerMaybeLost([bankLock, &app] { bankLock->Suspect(app.Gate()); });
  auto [runCtx, cutShort] = context::WithCancel(root);
  {
    context::TaskGroup group(runCtx);
    // The reporters stop at the first failed round, not when the last worker has wound down.
    auto [reportCtx, stopReport] = context::WithCancel(group.Ctx());
    group.Go([&app, stopReport](const context::Context& ctx) {
      errors::Error e = app.Run(ctx, stopReport);
      stopReport();
      return e;
    });
    const transfer::ReportSinks sinks{&report.record, start, [&] {
                                        if (errors::Error e = report.Series()) {
                                          logger.WithoutStack().Warn("Report file not written.", {logging::Err(e)});
                                        }
                                      }, run.copies.get()};
    group.Go([&metrics = *run.metrics, logger, reportCtx, sinks](const context::Context&) {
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
    const StopActions act{[&app] { app.Stop(); }, cutShort, [clock](int second) {
                            // Main ends the run with its summary once the rounds return; should one
                            // not, this ends it.
                            std::thread([clock, second] {
                              clock->SleepFor(context::Context::Background(), kAtOnceGrace);
                              FinishNow(Outcome::SecondSignalRoundsStuck(second));
                            }).detach();
                          }};
    const auto until = StopAt(start, conf.duration);
    group.Go([&act, &signals, &ran, logger, reportCtx, until](const context::Context&) {
      StopWhenAsked(reportCtx, until, act, logger, signals, ran.stop);
      return errors::Error();
    });
    ran.err = group.Wait();
  }
  ran.took = clock->Now() - start;
}

// What the tables hold against what was acknowledged: a crash or a failover that lost the last
// commits keeps the total whole, and only the count tells. A run passes only once it is made;
// after a failure it gives the loss its size.
void CountAtTheEnd(EndState& e) {
  const bool passing = e.reason == transfer::StopReason::kDuration || e.reason == transfer::StopReason::kSignal;
  const std::chrono::nanoseconds patience =
      passing ? std::max<std::chrono::nanoseconds>(e.conf.give_up_after, kCountAfterFailure) : kCountAfterFailure;
  e.count = CountUnlessStopped(e.root, e.run, patience, e.logger, e.signals, e.ran.stop);
  errors::Error judged = transfer::JudgeCount(*e.count);
  if (judged && transfer::IsInconsistency(judged) && e.reason != transfer::StopReason::kInconsistency) {
    e.logger.WithoutStack().Error("Inconsistency found.", {logging::String("error", judged.Message())});
    e.ran.err = judged;
    e.reason = transfer::StopReason::kInconsistency;
  } else if (judged && passing && e.ran.stop.atOnce.load() == 0) {
    e.ran.err = judged;
    e.reason = transfer::StopReason::kFailure;
  }
}

// What the shards hold once the run's own branches are ended: a part of a transfer one of them
// holds prepared, or lost, shows here whatever the front says.
void ReadShardsAtTheEnd(EndState& e) {
  {
    const Timeout limit(e.root, kShardsWait);
    mysql::Pool* front = &e.run.services.front()->connector->Raw();
    // Until their figures hold still: a commit the stop cut short may still reach its last shard.
    e.shards = transfer::SettleShardStates(
        limit.Ctx(), [&] { return transfer::ReadShardStates(limit.Ctx(), *e.run.shards, front); }, e.conf);
  }
  for (const std::string& line : transfer::ShardLines(e.shards)) e.logger.Info(line);
  errors::Error verdict = transfer::JudgeShards(e.shards, e.conf);
  if (!verdict || !ShardVerdictTakesOver(e.ran.err, e.reason)) return;
  if (e.reason == transfer::StopReason::kInconsistency) {
    e.overtaken = transfer::Explain(e.ran.err, e.run.journal.get(), e.run.app->Traces());
  } else {
    e.logger.WithoutStack().Error("Inconsistency found.", {logging::String("error", verdict.Message())});
  }
  e.ran.err = verdict;
  e.reason = transfer::StopReason::kInconsistency;
}

// The diagnosis of an inconsistency: what the journal and the traces explain, where each half of a
// transfer the shards hold half of is, the check that found it first, and the count's size of it.
std::optional<transfer::Diagnosis> Diagnose(const EndState& e) {
  const transfer::RunAssembly& run = e.run;
  const errors::Error& err = e.ran.err;
  const transfer::NodeNameFn nodeName = [&run](int node) {
    return node >= 0 && static_cast<size_t>(node) < run.nodeNames.size() ? run.nodeNames[static_cast<size_t>(node)]
                                                                          : std::string();
  };
  // Behind a sharded front, or on a front that partitions the table: which server holds an account.
  transfer::AccountLocator where;
  const Timeout limit(e.root, kShardsWait);
  const context::Context& whereCtx = limit.Ctx();
  if (!run.services.empty()) {
    where = [&run, whereCtx](int64_t id) {
      return transfer::WhereIs(whereCtx, *run.shards, run.services.front()->connector->Raw(), id);
    };
  }
  std::optional<transfer::Diagnosis> diagnosis =
      transfer::Explain(err, run.journal.get(), run.app->Traces(), nodeName, where);
  // The shards' verdict stands on their sums: which transfer the bank holds half of, and where
  // each half is, from every account as it stands now that no transfer runs.
  if (diagnosis && errors::As<transfer::Anomaly>(err) && !e.shards.empty() && run.journal) {
    if (auto conn = run.services.front()->connector->Get(whereCtx)) {
      if (auto read = transfer::ReadAccounts(whereCtx, *conn, {.tables = transfer::RouteScan(e.conf)()})) {
        for (const std::string& line : transfer::PlaceHalfTransfers(*read, *run.journal, run.app->Traces(), where)) {
          diagnosis->lines.push_back(line);
        }
      }
    }
  }
  if (diagnosis && e.overtaken) {
    diagnosis->lines.push_back("a check found it first: " + e.overtaken->headline);
    for (const std::string& line : e.overtaken->lines) diagnosis->lines.push_back("  " + line);
  }
  // The size of what was lost, or that nothing acknowledged is missing from the tables (a stale read).
  if (e.count && e.count->acknowledged > 0 && !errors::As<transfer::MissingTransfers>(err)) {
    if (!diagnosis) {
      const std::string& text = err.Message();
      diagnosis = transfer::Diagnosis{.headline = text.substr(0, text.find('\n')), .lines = {}, .findings = {}};
    }
    diagnosis->lines.push_back(transfer::DescribeCount(*e.count));
  }
  return diagnosis;
}

// The record of the end, built once: the run's own branches ended, the count, the shards, the
// figures, the diagnosis and the outcome. Not the count or the shards after a second signal, which
// stops at once.
transfer::RunEnd EndOfRun(EndState& e, const transfer::PluginRoles& roles) {
  e.reason = ReasonFor(e.ran.err, e.ran.stop);
  // Before the count: a lone branch 2 that is committed now adds to what the tables hold.
  std::vector<std::string> preparedLeft;
  if (e.ran.stop.atOnce.load() == 0) preparedLeft = EndBranchesLeft(e.root, e.run, e.conf, e.logger);
  if (e.ran.stop.atOnce.load() == 0) CountAtTheEnd(e);
  if (!e.run.shards->empty() && e.ran.stop.atOnce.load() == 0) ReadShardsAtTheEnd(e);

  transfer::RunEnd end =
      transfer::EndFigures(*e.run.metrics, roles, e.run.sourceTruth.get(), e.ran.took, e.reason, e.ran.err);
  end.nodes = e.run.app->NodeTotals();
  end.summary.preparedLeft = std::move(preparedLeft);
  end.summary.shards = e.shards;
  end.count = e.count;
  if (e.reason == transfer::StopReason::kInconsistency) end.diagnosis = Diagnose(e);
  e.outcome = RunEnded(end.summary, e.ran.err, e.ran.stop.atOnce.load());
  end.outcome = {ExitStatus(e.outcome), e.outcome.line};
  return end;
}

}  // namespace

transfer::ReportHeader ReportHeaderAt(const context::Context& ctx, const transfer::Config& conf) {
  return {transfer::UtcText(transfer::ClockOf(ctx)->WallNow()), 10, transfer::ConfigJson(conf), conf.shard};
}

Outcome RunToTheEnd(const context::Context& root, const transfer::Config& conf, transfer::RunAssembly& run,
                    const logging::Logger& logger, StopSignals& signals,
                    std::unique_ptr<transfer::MetricsServer>& server, transfer::BankLock* bankLock) {
  const transfer::PluginRoles roles = transfer::RolesOf(conf);
  const transfer::Clock::TimePoint start = transfer::ClockOf(root)->Now();
  ReportWriter report(conf, ReportHeaderAt(root, conf));
  // A report that cannot be written is better known before the run than after it.
  if (errors::Error err = report.Series()) return Outcome::StartFailed(err.Message());
  if (server) {
    server->SetSnapshot([&metrics = *run.metrics, &roles, ssot = run.sourceTruth] {
      return transfer::CountersOf(metrics, roles, ssot.get());
    });
    logger.Info("Serving metrics.", {logging::String("url", "http://" + server->Address() + "/metrics")});
  }

  Ran ran;
  RunWorkers(root, conf, run, logger, signals, bankLock, report, start, ran);
  EndState ending{root, conf, run, logger, signals, ran};
  const transfer::RunEnd end = EndOfRun(ending, roles);

  // Every output renders the one record.
  if (server) server->SetSnapshot([counters = end.counters] { return counters; });
  for (const std::string& line : transfer::EndLines(end)) logger.Info(line);
  if (errors::Error e = report.End(end)) logger.WithoutStack().Warn("Report file not written.", {logging::Err(e)});
  server.reset();
  if (const std::string line = transfer::DiagnosisLine(end); !line.empty()) logging::LinePrint(line);
  return ending.outcome;
}

}  // namespace cmd
