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
#include <expected>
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

// The flags `prepare` and `run` take.
struct StartFlags {
  std::string dsn, config, replicaDsn, shard;
};

// What the steps of the start-up share. `logger` and `start` narrow to Info once the configuration
// says it is not verbose.
struct StartUp {
  bool prepare = false;
  logging::Logger logger;
  context::Context base;   // cancelled by a first signal
  context::Context start;  // `base` with the logger
};

// A step of the start-up: its value, or the last line it failed with.
template <class T>
using Step = std::expected<T, std::string>;
std::unexpected<std::string> Refused(std::string line) { return std::unexpected(std::move(line)); }

// The configuration file, with the share the flag names over its key; read-only from here on,
// shared by every plugin.
Step<std::shared_ptr<const transfer::Config>> ReadConfiguration(const StartFlags& flags,
                                                                std::vector<std::string>& unknownKeys) {
  if (flags.config.empty()) {
    return Refused("read conf file failed. -config is required: the path of the configuration file "
                   "(-config=run.toml, or MYSQL_TRANSFER_CONFIG)");
  }
  errors::Result<transfer::Config> read = transfer::ReadConfigFile(flags.config, &unknownKeys);
  if (!read) return Refused("read conf file failed. " + read.error().Message());
  // The flag (or its variable, which a scheduler's index sets) over the key, as for the DSN.
  if (!flags.shard.empty()) {
    errors::Result<transfer::Share> share = transfer::ParseShare(flags.shard);
    if (!share) return Refused("invalid -shard (or MYSQL_TRANSFER_SHARD): " + share.error().Message());
    read->shard = *share;
  }
  transfer::Normalize(*read);
  return std::make_shared<const transfer::Config>(std::move(*read));
}

// The configuration as it will be used, and what in it was not understood or does nothing.
void EchoConfiguration(StartUp& s, const transfer::Config& conf, const std::vector<std::string>& unknownKeys) {
  // Debug entries (reads the server refused as expected, which are counted anyway) only when asked.
  if (!conf.verbose) {
    s.logger = s.logger.AtLeast(logging::Level::Info);
    s.start = logutils::WithLogger(s.base, s.logger);
  }
  std::cout << "Start transfer test with config:\n" << transfer::EchoConfig(conf) << std::flush;
  for (const std::string& line : unknownKeys) {
    s.logger.WithoutStack().Warn("Unknown configuration key.", {logging::String("key", line)});
  }
  for (const std::string& line : transfer::KeysWithoutEffect(conf)) {
    s.logger.WithoutStack().Warn("Configuration key without effect.", {logging::String("key", line)});
  }
}

// Every session the driver opens gets the isolation level of the configuration, and only the session.
std::shared_ptr<mysql::Pool> Limited(std::shared_ptr<mysql::Pool> pool, const transfer::Config& conf) {
  pool->SetMaxIdleConns(transfer::kMaxIdleConns);
  pool->SetMaxOpenConns(transfer::kMaxOpenConns);
  pool->SetSessionStatements({transfer::SessionIsolationStatement(conf.isolation)});
  // A session the server will take no more statements of (a sharded front's XA id for it taken)
  // is closed, not handed to the next round.
  pool->SetSessionBreaker([](const errors::Error& e) { return transfer::LostConnection(e); });
  return pool;
}

struct Pools {
  mysql::DSN primary;
  std::shared_ptr<mysql::Pool> db;
  std::shared_ptr<const transfer::ShardServers> shards;
};

// The primary's pool and the shards' behind a sharded front, once the configuration is known to
// suit the command.
Step<Pools> OpenPools(const StartUp& s, const StartFlags& flags, const transfer::Config& conf) {
  const std::string dsn = !flags.dsn.empty() ? flags.dsn : conf.dsn;
  if (dsn.empty()) return Refused("missing dsn (-dsn='...')");
  auto parsed = mysql::ParseDSN(dsn);
  if (!parsed) return Refused("Connect failed. " + parsed.error().Message());
  transfer::WarnIgnoredDSNParams(s.logger, "primary", dsn);
  std::shared_ptr<mysql::Pool> db = Limited(mysql::Pool::Open(*parsed), conf);
  if (errors::Error err = s.prepare ? transfer::ValidateForPrepare(conf) : transfer::ValidateForRun(conf)) {
    return Refused(err.Message());
  }
  auto shards = transfer::OpenShardServers(conf);
  if (!shards) return Refused("Connect failed. " + shards.error().Message());
  return Pools{std::move(*parsed), std::move(db), std::move(*shards)};
}

// What `run` writes and serves, checked before the first statement: a start refused after the
// recovery of leftover branches would already have changed the server. Nothing for prepare.
Step<std::unique_ptr<transfer::MetricsServer>> OpenOutputs(const StartUp& s, const StartFlags& flags,
                                                           const transfer::Config& conf) {
  std::unique_ptr<transfer::MetricsServer> server;
  if (s.prepare) return server;
  // Only probed here: a run the bank's lock refuses must leave the report of the run that holds
  // it (the same share's, say) as it is.
  if (!conf.report_file.empty()) {
    if (errors::Error err = transfer::CheckReportTarget(conf.report_file, flags.config)) return Refused(err.Message());
    if (errors::Error err = transfer::ProbeReportWrite(conf.report_file)) return Refused(err.Message());
  }
  if (!conf.metrics_addr.empty()) {
    auto started = transfer::MetricsServer::Start(conf.metrics_addr, [] { return transfer::MetricsSnapshot{}; });
    if (!started) return Refused(started.error().Message());
    server = std::move(*started);
  }
  return server;
}

// Where the bank's lock is taken. A sequential DSN is one server, its primary: replicas replicate
// no user locks, and a failover must not need the lock on a node that was down.
std::vector<transfer::LockNode> LockNodes(const mysql::DSN& dsn) {
  std::vector<transfer::LockNode> nodes;
  if (dsn.haMode == mysql::DSN::HaMode::kSequential && dsn.endpoints.size() > 1) {
    std::string names;
    for (size_t i = 0; i < dsn.endpoints.size(); i++) names += (i ? "," : "") + dsn.EndpointName(i);
    nodes.push_back({"the primary of " + names, mysql::Pool::Open(dsn)});
    return nodes;
  }
  for (size_t i = 0; i < std::max<size_t>(dsn.endpoints.size(), 1); i++) {
    const mysql::DSN node = dsn.endpoints.size() > 1 ? dsn.ForEndpoint(i) : dsn;
    nodes.push_back({dsn.network == mysql::DSN::Network::kUnix ? dsn.socketPath : dsn.EndpointName(i),
                     mysql::Pool::Open(node)});
  }
  return nodes;
}

struct Bank {
  std::unique_ptr<transfer::BankLock> lock;
  std::string xaTag;  // this process's, whose lock is held beside the bank's
};

// One driver per bank: before anything touches it, recovery included (it would end the branches
// of a live run). Held until the command returns, however it returns. Prepare makes the whole
// bank, whatever share it was started with; a run that opens XA branches holds its tag's lock too,
// so that another process's start leaves them to it. The run's report begins once it is held.
Step<Bank> TakeBank(const StartUp& s, const transfer::Config& conf, const mysql::DSN& dsn) {
  transfer::BankClaim claim;
  if (!s.prepare) claim.share = conf.shard;
  Bank bank{nullptr, transfer::NewXaProcessTag()};
  if (!s.prepare && transfer::RunsXa(conf)) claim.xaTag = bank.xaTag;
  auto lock = transfer::TakeBankLock(s.start, dsn.database, LockNodes(dsn), claim);
  if (!lock) {
    if (errors::As<transfer::BankLockUnreachable>(lock.error())) return Refused("Connect failed. " + lock.error().Message());
    return Refused(lock.error().Message());
  }
  bank.lock = std::move(*lock);
  if (!s.prepare && !conf.report_file.empty()) {
    const std::string first = transfer::ReportJson(cmd::ReportHeaderAt(s.start, conf), {}, nullptr, nullptr);
    if (errors::Error err = transfer::WriteFileAtomically(conf.report_file, first)) return Refused(err.Message());
  }
  return bank;
}

// Branches that a stopped run left prepared hold their row locks into this run, on any server.
// A run goes on and meets them as lock waits, counted; prepare would hand over a bank whose rows
// stay locked, and whose listed branches name rows of tables it dropped. Returns what is still
// prepared.
errors::Error Recover(const StartUp& s, const transfer::Config& conf, const Pools& pools, const transfer::TSO& tso) {
  transfer::RecoverOptions options = transfer::RecoverOptionsFor(conf, tso);
  // The branches of a live process (another share, or a run on another bank of the server) are its
  // own to end.
  options.leaveLiveProcesses = true;
  // A sharded front's XA answers say nothing of its backends: without them named, say so once.
  if (conf.shard_dsns.empty() && transfer::IsShardedFront(s.start, *pools.db)) {
    s.logger.WithoutStack().Warn(
        "The server is a sharded front (Spider): its XA RECOVER and its ends of XA branches prove nothing about its "
        "backends (a recovered branch it commits is committed in its own books only, and a branch a backend keeps "
        "prepared is not listed here). Name the backends in shard_dsns to have the branches settled and looked for "
        "there, and their sums shown.");
  }
  options.shards = pools.shards;
  return transfer::RecoverAtStart(s.start, *pools.db, options);
}

cmd::Outcome Prepare(const StartUp& s, const transfer::Config& conf, const Pools& pools,
                     const errors::Error& leftPrepared) {
  if (leftPrepared) return cmd::Outcome::StartFailed("Prepare failed. " + leftPrepared.Message() + "; nothing was dropped");
  if (errors::Error err = transfer::PrepareData(s.start, *pools.db, conf, std::cout, *pools.shards)) {
    return cmd::Outcome::StartFailed("Prepare failed. " + err.Message());
  }
  s.logger.Info("Table and data prepared");
  pools.db->Close();
  return cmd::Outcome::Done();
}

struct Nodes {
  std::vector<transfer::Node> nodes;
  std::shared_ptr<transfer::Causality> causality;
};

// A DSN naming several nodes: each gets a pool of its own and its share of every plugin; a
// sequential one is one server, whichever node is its primary. With causal_reads every new session
// of a node says whether its reads wait for the cluster: a node restarted without a setting made at
// run time is then known, and named by a stale read.
Nodes NodesOf(const StartUp& s, const transfer::Config& conf, const mysql::DSN& dsn) {
  Nodes out;
  if (dsn.endpoints.size() <= 1 || dsn.haMode == mysql::DSN::HaMode::kSequential) return out;
  if (conf.causal_reads) out.causality = std::make_shared<transfer::Causality>(static_cast<int>(dsn.endpoints.size()));
  for (size_t i = 0; i < dsn.endpoints.size(); i++) {
    const std::string name = dsn.EndpointName(i);
    if (out.causality == nullptr) {
      out.nodes.push_back({name, Limited(mysql::Pool::Open(dsn.ForEndpoint(i)), conf)});
      continue;
    }
    out.nodes.push_back({name, Limited(mysql::Pool::New(transfer::WatchingCausality(
                                           mysql::NewMariaDialer(dsn.ForEndpoint(i)), out.causality,
                                           static_cast<int>(i), name, s.logger)),
                                       conf)});
  }
  return out;
}

// The plugins and what they share, over the pools of the primary, its nodes and the copies.
Step<transfer::RunAssembly> Assemble(const StartUp& s, const StartFlags& flags,
                                     const std::shared_ptr<const transfer::Config>& conf, const Pools& pools,
                                     std::shared_ptr<transfer::TSO> tso, const std::string& xaTag) {
  if (conf->enable_ssot && conf->transfer_one_phase.enabled) {
    s.logger.Warn("One-phase transfers carry no commit timestamp to the server: the moment they become "
                  "visible may differ from the one the source of truth records.");
  }
  const Nodes nodes = NodesOf(s, *conf, pools.primary);
  // The replica and downstream copies too.
  const transfer::PoolOpener openOther = [&conf](std::string_view d) -> errors::Result<std::shared_ptr<mysql::Pool>> {
    auto other = mysql::ParseDSN(d);
    if (!other) return errors::Fail(other.error());
    return Limited(mysql::Pool::Open(std::move(*other)), *conf);
  };
  auto assembled = transfer::AssembleRun(s.start, conf, pools.db, std::move(tso), flags.replicaDsn, openOther,
                                         nodes.nodes, transfer::kNodeLoadWait, transfer::Catalogue(), nodes.causality,
                                         pools.shards);
  if (!assembled) {
    const errors::Error& err = assembled.error();
    if (const auto* entry = errors::As<transfer::FailedStep>(err)) {
      return Refused(entry->message + " " + err.Unwrap().Message());
    }
    return Refused(err.Message());
  }
  // The tag whose lock is held: no worker has started yet.
  for (const auto& services : assembled->services) services->xaTag = xaTag;
  return std::move(*assembled);
}

// `prepare` or `run` from its flags on, step by step: the configuration, the pools, what a run
// writes and serves, the bank's lock (held until this returns), the recovery of leftover branches,
// then the preparation, or the assembly and the run to its end. A first signal before the run
// began cancels what start-up is doing; a second ends the process at once.
cmd::Outcome PrepareOrRun(const std::string& command, const StartFlags& flags) {
  using cmd::Outcome;
  StartUp s{.prepare = command == "prepare", .logger = logging::Logger::Development(), .base = {}, .start = {}};
  auto [base, cancelStart] = context::WithCancel(context::Context::Background());
  s.base = base;
  s.start = logutils::WithLogger(base, s.logger);
  cmd::StopSignals signals([cancelStart = cancelStart, logger = s.logger, prepare = s.prepare](int sig, int count) {
    if (count > 1) {
      cmd::FinishNow(Outcome::SecondSignalBeforeRun(sig, prepare));
      return;  // main has ended the command meanwhile
    }
    logger.Info(prepare ? "Stop signal received: ending prepare (a second signal stops at once)."
                        : "Stop signal received before the run began: ending the start-up (a second signal stops "
                          "at once).");
    cancelStart();
  });
  // A start that a signal ended failed because of it, or would not matter any more.
  const auto stopped = [&] { return s.prepare ? Outcome::PrepareStopped() : Outcome::StoppedBeforeRun(); };
  const auto failed = [&](std::string line) {
    return signals.Count() > 0 ? stopped() : Outcome::StartFailed(std::move(line));
  };

  std::vector<std::string> unknownKeys;
  auto conf = ReadConfiguration(flags, unknownKeys);
  if (!conf) return failed(conf.error());
  EchoConfiguration(s, **conf, unknownKeys);
  auto pools = OpenPools(s, flags, **conf);
  if (!pools) return failed(pools.error());
  auto server = OpenOutputs(s, flags, **conf);
  if (!server) return failed(server.error());
  auto bank = TakeBank(s, **conf, pools->primary);
  if (!bank) return failed(bank.error());
  std::shared_ptr<transfer::TSO> tso = transfer::NewTSO(transfer::ClockOf(s.start));
  const errors::Error leftPrepared = Recover(s, **conf, *pools, *tso);
  if (s.prepare) {
    const Outcome prepared = Prepare(s, **conf, *pools, leftPrepared);
    return prepared.ending == cmd::Ending::kStartFailed ? failed(prepared.line) : prepared;
  }
  auto run = Assemble(s, flags, *conf, *pools, tso, bank->xaTag);
  if (!run) return failed(run.error());
  // From here the run's stop watch takes the signals; one that came meanwhile stops it at once.
  signals.OnSignal(nullptr);
  if (signals.Count() > 0) return stopped();
  const context::Context root = logutils::WithLogger(context::Context::Background(), s.logger);
  return cmd::RunToTheEnd(root, **conf, *run, s.logger, signals, *server, bank->lock.get());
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
  return PrepareOrRun(command, {*dsnFlag, *configFlag, *replicaDsnFlag, *shardFlag});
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
