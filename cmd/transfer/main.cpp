// Entry point: the command word, the flags, the configuration, the start-up, then the command
// itself. Every way a command ends comes back here as an Outcome (outcome.h), and main alone turns
// it into the last line and the exit status. Everything here runs on the main thread but the
// signal handler of the start-up, which runs on StopSignals' thread; `run` hands over to run.h
// once assembled.
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "cmd/transfer/outcome.h"
#include "cmd/transfer/run.h"
#include "cmd/transfer/stop_signals.h"
#include "pkg/flag/flag.h"
#include "pkg/log/log.h"
#include "pkg/logutils/ctx.h"
#include "pkg/mysql/dsn.h"
#include "pkg/mysql/maria_conn.h"
#include "pkg/mysql/pool.h"
#include "pkg/transfer/core/config.h"
#include "pkg/transfer/core/connector.h"
#include "pkg/transfer/core/share.h"
#include "pkg/transfer/core/tso.h"
#include "pkg/transfer/run/assembly.h"
#include "pkg/transfer/run/bank_lock.h"
#include "pkg/transfer/run/catalogue.h"
#include "pkg/transfer/run/causality_watch.h"
#include "pkg/transfer/run/dsn_warning.h"
#include "pkg/transfer/run/merge.h"
#include "pkg/transfer/run/metrics_server.h"
#include "pkg/transfer/run/prepare.h"
#include "pkg/transfer/failure/failure.h"
#include "pkg/transfer/run/report_file.h"
#include "pkg/transfer/run/shard_evidence.h"
#include "pkg/transfer/run/validate.h"
#include "pkg/transfer/txn/recover.h"
#include "pkg/transfer/txn/xa_id.h"
#include "pkg/transfer/txn/shard_xa.h"
#include "pkg/version/version.h"

namespace {

void PrintUsage(const std::string& self, std::FILE* to = stderr) {
  std::string text = "Usage: \n";
  text += "  " + self +
          " run -config=<path_to_config_file> -dsn=<dsn> [-replica-dsn=<replica-dsn>] [-shard=<i/n>]\n";
  text += "  " + self + " prepare -config=<path_to_config_file> -dsn=<dsn> [-replica-dsn=<replica-dsn>]\n";
  text += "  " + self + " merge <report_file> ...\n";
  text += "\n";
  text += "DSN format:\n";
  text += "  <username>:<password>@tcp(<address>:<port>)/<database>\n";
  text += "e.g.\n";
  text += "  -dsn='bank:<password>@tcp(127.0.0.1:3306)/test'\n";
  text += "  -dsn='bank:<password>@tcp(db.example.internal:4000)/transfer'\n";
  std::fputs(text.c_str(), to);
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// `prepare` or `run` from its flags on: the configuration, the report file and the metrics address,
// the bank's lock (held until this returns), the recovery of leftover branches, then the
// preparation, or the assembly and the run. A first signal before the
// run began cancels what start-up is doing; a second ends the process at once.
cmd::Outcome PrepareOrRun(const std::string& command, const std::string& dsnFlag, const std::string& configFlag,
                          const std::string& replicaDsnFlag, const std::string& shardFlag) {
  using cmd::Outcome;
  const bool prepare = command == "prepare";
  logging::Logger logger = logging::Logger::Development();
  auto [startBase, cancelStart] = context::WithCancel(context::Context::Background());
  cmd::StopSignals signals([cancelStart = cancelStart, logger, prepare](int sig, int count) {
    if (count > 1) {
      cmd::FinishNow(Outcome::SecondSignalBeforeRun(sig, prepare));
      return;  // main has ended the command meanwhile
    }
    logger.Info(prepare ? "Stop signal received: ending prepare (a second signal stops at once)."
                        : "Stop signal received before the run began: ending the start-up (a second signal stops "
                          "at once).");
    cancelStart();
  });
  context::Context start = logutils::WithLogger(startBase, logger);
  // A start that a signal ended failed because of it, or would not matter any more.
  const auto stopped = [&] { return prepare ? Outcome::PrepareStopped() : Outcome::StoppedBeforeRun(); };
  const auto failed = [&](std::string line) {
    return signals.Count() > 0 ? stopped() : Outcome::StartFailed(std::move(line));
  };

  if (configFlag.empty()) {
    return failed("read conf file failed. -config is required: the path of the configuration file (-config=run.toml, "
                  "or MYSQL_TRANSFER_CONFIG)");
  }
  std::vector<std::string> unknownKeys;
  errors::Result<transfer::Config> read = transfer::ReadConfigFile(configFlag, &unknownKeys);
  if (!read) return failed("read conf file failed. " + read.error().Message());
  // The flag (or its variable, which a scheduler's index sets) over the key, as for the DSN.
  if (!shardFlag.empty()) {
    errors::Result<transfer::Share> share = transfer::ParseShare(shardFlag);
    if (!share) return failed("invalid -shard (or MYSQL_TRANSFER_SHARD): " + share.error().Message());
    read->shard = *share;
  }
  transfer::Normalize(*read);
  // Read-only from here on, shared by every plugin.
  const auto confPtr = std::make_shared<const transfer::Config>(std::move(*read));
  const transfer::Config& conf = *confPtr;
  // Debug entries (reads the server refused as expected, which are counted anyway) only when asked.
  if (!conf.verbose) {
    logger = logger.AtLeast(logging::Level::Info);
    start = logutils::WithLogger(startBase, logger);
  }

  std::cout << "Start transfer test with config:\n" << transfer::EchoConfig(conf) << std::flush;

  for (const std::string& line : unknownKeys) {
    logger.WithoutStack().Warn("Unknown configuration key.", {logging::String("key", line)});
  }
  for (const std::string& line : transfer::KeysWithoutEffect(conf)) {
    logger.WithoutStack().Warn("Configuration key without effect.", {logging::String("key", line)});
  }

  std::string dsn = !dsnFlag.empty() ? dsnFlag : conf.dsn;
  if (dsn.empty()) return failed("missing dsn (-dsn='...')");

  auto parsed = mysql::ParseDSN(dsn);
  if (!parsed) return failed("Connect failed. " + parsed.error().Message());
  transfer::WarnIgnoredDSNParams(logger, "primary", dsn);
  // Every session the driver opens gets the isolation level of the configuration, and only the session.
  const std::vector<std::string> sessionSetup = {transfer::SessionIsolationStatement(conf.isolation)};
  auto limited = [&sessionSetup](std::shared_ptr<mysql::Pool> pool) {
    pool->SetMaxIdleConns(transfer::kMaxIdleConns);
    pool->SetMaxOpenConns(transfer::kMaxOpenConns);
    pool->SetSessionStatements(sessionSetup);
    // A session the server will take no more statements of (a sharded front's XA id for it taken)
    // is closed, not handed to the next round.
    pool->SetSessionBreaker([](const errors::Error& e) { return transfer::LostConnection(e); });
    return pool;
  };
  auto openPool = [&limited](mysql::DSN d) { return limited(mysql::Pool::Open(std::move(d))); };
  std::shared_ptr<mysql::Pool> db = openPool(*parsed);

  if (errors::Error err = prepare ? transfer::ValidateForPrepare(conf) : transfer::ValidateForRun(conf)) {
    return failed(err.Message());
  }
  auto shards = transfer::OpenShardServers(conf);
  if (!shards) return failed("Connect failed. " + shards.error().Message());

  // What `run` writes and serves is checked before the first statement: a start refused after the
  // recovery of leftover branches would already have changed the server.
  std::unique_ptr<transfer::MetricsServer> metricsServer;
  if (!prepare) {
    // Only probed here: a run the bank's lock refuses must leave the report of the run that holds
    // it (the same share's, say) as it is.
    if (!conf.report_file.empty()) {
      if (errors::Error err = transfer::CheckReportTarget(conf.report_file, configFlag)) return failed(err.Message());
      if (errors::Error err = transfer::ProbeReportWrite(conf.report_file)) return failed(err.Message());
    }
    if (!conf.metrics_addr.empty()) {
      auto started = transfer::MetricsServer::Start(conf.metrics_addr, [] { return transfer::MetricsSnapshot{}; });
      if (!started) return failed(started.error().Message());
      metricsServer = std::move(*started);
    }
  }

  // One driver per bank: before anything touches it, recovery included (it would end the branches
  // of a live run). Held until this function returns, however it returns.
  // A sequential DSN is one server, its primary: replicas replicate no user locks, and a failover
  // must not need the lock on a node that was down.
  const bool sequential = parsed->haMode == mysql::DSN::HaMode::kSequential;
  std::vector<transfer::LockNode> lockNodes;
  if (sequential && parsed->endpoints.size() > 1) {
    std::string names;
    for (size_t i = 0; i < parsed->endpoints.size(); i++) names += (i ? "," : "") + parsed->EndpointName(i);
    lockNodes.push_back({"the primary of " + names, mysql::Pool::Open(*parsed)});
  } else {
    for (size_t i = 0; i < std::max<size_t>(parsed->endpoints.size(), 1); i++) {
      const bool several = parsed->endpoints.size() > 1;
      mysql::DSN node = several ? parsed->ForEndpoint(i) : *parsed;
      std::shared_ptr<mysql::Pool> pool = mysql::Pool::Open(node);
      lockNodes.push_back(
          {parsed->network == mysql::DSN::Network::kUnix ? parsed->socketPath : parsed->EndpointName(i), pool});
    }
  }
  // Prepare makes the whole bank, whatever share it was started with. A run that opens XA branches
  // holds its tag's lock too, so that another process's start leaves them to it.
  transfer::BankClaim claim;
  if (!prepare) claim.share = conf.shard;
  const std::string xaTag = transfer::NewXaProcessTag();
  if (!prepare && transfer::RunsXa(conf)) claim.xaTag = xaTag;
  auto bankLock = transfer::TakeBankLock(start, parsed->database, std::move(lockNodes), claim);
  if (!bankLock) {
    if (errors::As<transfer::BankLockUnreachable>(bankLock.error())) {
      return failed("Connect failed. " + bankLock.error().Message());
    }
    return failed(bankLock.error().Message());
  }

  if (!prepare && !conf.report_file.empty()) {
    const transfer::ReportHeader header{transfer::UtcNow(), 10, transfer::ConfigJson(conf), conf.shard};
    if (errors::Error err =
            transfer::WriteFileAtomically(conf.report_file, transfer::ReportJson(header, {}, nullptr, nullptr))) {
      return failed(err.Message());
    }
  }

  std::shared_ptr<transfer::TSO> tso = transfer::NewTSO();

  // Branches that a stopped run left prepared hold their row locks into this run, on any server.
  // A run goes on and meets them as lock waits, counted; prepare would hand over a bank whose rows
  // stay locked, and whose listed branches name rows of tables it dropped.
  transfer::RecoverOptions recoverOptions = transfer::RecoverOptionsFor(conf, *tso);
  // The branches of a live process (another share, or a run on another bank of the server) are its
  // own to end.
  recoverOptions.leaveLiveProcesses = true;
  // A sharded front's XA answers say nothing of its backends: without them named, say so once.
  if (conf.shard_dsns.empty() && transfer::IsShardedFront(start, *db)) {
    logger.WithoutStack().Warn(
        "The server is a sharded front (Spider): its XA RECOVER and its ends of XA branches prove nothing about its "
        "backends (a recovered branch it commits is committed in its own books only, and a branch a backend keeps "
        "prepared is not listed here). Name the backends in shard_dsns to have the branches settled and looked for "
        "there, and their sums shown.");
  }
  recoverOptions.shards = *shards;
  const errors::Error leftPrepared = transfer::RecoverAtStart(start, *db, recoverOptions);

  if (prepare) {
    if (leftPrepared) return failed("Prepare failed. " + leftPrepared.Message() + "; nothing was dropped");
    if (errors::Error err = transfer::PrepareData(start, *db, conf, std::cout, **shards)) {
      return failed("Prepare failed. " + err.Message());
    }
    logger.Info("Table and data prepared");
    db->Close();
    return Outcome::Done();
  }

  if (conf.enable_ssot && conf.transfer_one_phase.enabled) {
    logger.Warn("One-phase transfers carry no commit timestamp to the server: the moment they become "
                "visible may differ from the one the source of truth records.");
  }
  // A DSN naming several nodes: each gets a pool of its own and its share of every plugin; a
  // sequential one is one server, whichever node is its primary.
  // With causal_reads every new session of a node says whether its reads wait for the cluster: a
  // node restarted without a setting made at run time is then known, and named by a stale read.
  std::vector<transfer::Node> nodes;
  std::shared_ptr<transfer::Causality> causality;
  if (parsed->endpoints.size() > 1 && !sequential) {
    if (conf.causal_reads) causality = std::make_shared<transfer::Causality>(static_cast<int>(parsed->endpoints.size()));
    for (size_t i = 0; i < parsed->endpoints.size(); i++) {
      const std::string name = parsed->EndpointName(i);
      if (causality == nullptr) {
        nodes.push_back({name, openPool(parsed->ForEndpoint(i))});
        continue;
      }
      nodes.push_back({name, limited(mysql::Pool::New(transfer::WatchingCausality(
                                 mysql::NewMariaDialer(parsed->ForEndpoint(i)), causality, static_cast<int>(i), name,
                                 logger)))});
    }
  }
  // The replica and downstream copies too.
  const transfer::PoolOpener openOther =
      [&openPool](std::string_view d) -> errors::Result<std::shared_ptr<mysql::Pool>> {
        auto other = mysql::ParseDSN(d);
        if (!other) return errors::Fail(other.error());
        return openPool(std::move(*other));
      };
  auto assembled = transfer::AssembleRun(start, confPtr, db, tso, replicaDsnFlag, openOther, nodes,
                                         transfer::kNodeLoadWait, transfer::Catalogue(), causality, *shards);
  if (!assembled) {
    const errors::Error& err = assembled.error();
    if (const auto* entry = errors::As<transfer::FailedStep>(err)) {
      return failed(entry->message + " " + err.Unwrap().Message());
    }
    return failed(err.Message());
  }
  // The tag whose lock is held: no worker has started yet.
  for (const auto& services : assembled->services) services->xaTag = xaTag;

  // From here the run's stop watch takes the signals; one that came meanwhile stops it at once.
  signals.OnSignal(nullptr);
  if (signals.Count() > 0) return stopped();
  const context::Context root = logutils::WithLogger(context::Context::Background(), logger);
  return cmd::RunToTheEnd(root, conf, *assembled, logger, signals, metricsServer, bankLock->get());
}

// `merge <report>...`: the reports of the shares of one bank, one summary and one verdict.
cmd::Outcome Merge(const std::string& self, const std::vector<std::string>& paths) {
  if (paths.empty() || std::ranges::any_of(paths, [](const std::string& p) { return p.starts_with("-"); })) {
    PrintUsage(self);
    return cmd::Outcome::BadFlag();
  }
  std::vector<transfer::ShareReportText> reports;
  for (const std::string& path : paths) reports.push_back(transfer::ReadShareReport(path));
  const transfer::MergedVerdict merged = transfer::MergeReports(reports);
  for (const std::string& line : merged.lines) logging::LinePrint(line);
  return cmd::Outcome::Merged(merged.status, merged.last);
}

cmd::Outcome Command(int argc, char** argv) {
  using cmd::Outcome;
  const std::string self = argc > 0 ? argv[0] : "transfer";

  flag::FlagSet flags("general");
  // An argument in the wrong place may be a DSN: complaints repeat it masked, and cut.
  auto maskDSN = [](std::string_view v) { return mysql::ShownDSN(v); };
  flags.SetRedactor(maskDSN);
  std::string* dsnFlag = flags.String("dsn", Env("MYSQL_TRANSFER_DSN"), "MySQL Data Source Name", maskDSN);
  // A DSN given where the path goes (the flag or its variable) is shown masked like one.
  std::string* configFlag = flags.String("config", Env("MYSQL_TRANSFER_CONFIG"), "Config file",
                                         [](std::string_view v) { return mysql::ShownValue(v); });
  std::string* replicaDsnFlag = flags.String("replica-dsn", Env("MYSQL_TRANSFER_REPLICA_DSN"),
                                             "MySQL Replica Data Source Name", maskDSN);
  std::string* shardFlag = flags.String("shard", Env("MYSQL_TRANSFER_SHARD"),
                                        "This process's share of the bank, i/n: process i of n",
                                        [](std::string_view v) { return mysql::ShownValue(v); });

  if (argc < 2) {
    PrintUsage(self);
    return Outcome::NoCommand();
  }
  const std::string command = Lower(argv[1]);
  // The reports are words, not flags: a merge takes no flag.
  if (command == "merge") return Merge(self, std::vector<std::string>(argv + 2, argv + argc));
  if (command != "run" && command != "prepare" && command != "version" && command != "help") {
    PrintUsage(self);
    return Outcome::NoCommand();
  }

  // Every command takes the same flags by the same rules, so that `version extra` is refused as
  // `run extra` is.
  flag::ParseResult parsed = flags.Parse(std::vector<std::string>(argv + 2, argv + argc));
  // Parsing stops at the first word that is no flag; the flags after it would be ignored, and the
  // run would test whatever database the environment names.
  if (parsed.status == flag::ParseStatus::kOk && !flags.Args().empty()) {
    parsed = {flag::ParseStatus::kError,
              "unexpected argument: " + mysql::ShownDSN(flags.Args().front()) + " (the commands take flags only)"};
  }
  if (std::optional<int> status = flags.ReportOutcome(parsed)) {
    return *status == 0 ? Outcome::Done() : Outcome::BadFlag();
  }
  if (command == "version") {
    std::cout << version::V() << std::endl;
    return Outcome::Done();
  }
  if (command == "help") {
    PrintUsage(self, stdout);
    return Outcome::Done();
  }
  return PrepareOrRun(command, *dsnFlag, *configFlag, *replicaDsnFlag, *shardFlag);
}

// The stop signals are blocked before any other code of the program runs: the loader runs the
// executable's .preinit_array before the constructors of every shared library and of our own static
// objects, which took up to 10 ms during which a signal still ended the process by its default
// action (bench/early_signal.py). No thread exists yet, and the mask is inherited by every one.
void BlockStopSignalsFirst(int, char**, char**) { cmd::BlockStopSignals(); }
[[gnu::section(".preinit_array"), gnu::used]] void (*const kBlockStopSignalsFirst)(int, char**, char**) =
    &BlockStopSignalsFirst;

}  // namespace

int main(int argc, char** argv) {
  // Again, should a loader have skipped the array: from here on a stop signal waits for StopSignals
  // instead of ending the process, whatever start-up is doing.
  cmd::BlockStopSignals();
  // glibc gives a process 8 arenas per core; with a thread per session each fills a few pages of
  // its own. 16 is what a 2-core machine has anyway, and less than a 15-core one's 120 by 6 MiB
  // at 1024 sessions (bench/README.md); MALLOC_ARENA_MAX still decides where it is set.
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) mallopt(M_ARENA_MAX, 16);
  return cmd::Finish(Command(argc, argv));
}
