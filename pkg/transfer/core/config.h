// The configuration record: everything a run does beyond the command and the data source names,
// decoded from one TOML file, completed by Normalize() and echoed once at start-up.
//
// Thread-safety: the record is written on the main thread before any worker starts and is only
// read afterwards, so workers share it by const reference without locking. The functions below
// are pure apart from ReadConfigFile's read of the file and Normalize's draw of a seed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/transfer/core/share.h"

namespace transfer {

// Field names are the TOML key names, so code reads conf.read_long.interval.

struct BasePluginConfig {
  bool enabled = false;
  int64_t threads = 0;  // instances to build; 0 or less builds none
  bool operator==(const BasePluginConfig&) const = default;
};

struct BackgroundTaskConfig {
  bool enabled = false;
  std::chrono::nanoseconds interval{0};  // pause before each round
  bool operator==(const BackgroundTaskConfig&) const = default;
};

struct ReadLongConfig : BasePluginConfig {
  std::chrono::nanoseconds interval{0};
  std::chrono::nanoseconds total{0};
  bool operator==(const ReadLongConfig&) const = default;
};

struct LargeTransferPluginConfig : BasePluginConfig {
  int64_t count = 0;  // decoded and echoed; nothing reads it
  bool operator==(const LargeTransferPluginConfig&) const = default;
};

struct ReplicaReadConfig : BasePluginConfig {
  std::string replica_dsn;
  std::string replica_read_hint;
  std::string session_var;
  bool operator==(const ReplicaReadConfig&) const = default;
};

struct FlashbackConfig : BasePluginConfig {
  int64_t min_seconds = 0;
  int64_t max_seconds = 0;
  bool operator==(const FlashbackConfig&) const = default;
};

struct ReplicaFlashbackConfig : BasePluginConfig {
  int64_t min_seconds = 0;
  int64_t max_seconds = 0;
  std::string replica_dsn;
  std::string replica_read_hint;
  std::string session_var;
  bool operator==(const ReplicaFlashbackConfig&) const = default;
};

struct CdcReadConfig : BasePluginConfig {
  std::string downstream_dsn;
  bool operator==(const CdcReadConfig&) const = default;
};

// One instance that holds the transfers back, waits until none is in flight, reads every account
// and lets them go again; `interval` is the pause between two such reads.
struct QuiescedCheckConfig {
  bool enabled = false;
  std::chrono::nanoseconds interval{0};
  bool operator==(const QuiescedCheckConfig&) const = default;
};

struct Config {
  int64_t row_count = 0;
  int64_t initial_balance = 0;
  bool verbose = false;
  bool enable_cts = false;
  bool enable_async_commit = false;
  bool enable_ssot = false;
  bool for_mysql = false;
  // The isolation level of every session the driver opens: "repeatable-read" (the default once
  // normalized), "read-committed" or "serializable". Set per session, never for the server.
  std::string isolation;
  std::string dsn;
  // The servers behind a sharded front (a Spider front's backends), each a DSN: the driver reads
  // their sums and XA branches directly, since the front's own answers prove nothing about them.
  // Not to be confused with a process's share of the accounts.
  std::vector<std::string> shard_dsns;
  bool ignore_read_error = false;
  bool replica_strong_consistency = false;
  std::string create_table_suffix;
  // prepare drops tables of the bank's names that it did not make (another application's
  // `accounts`) instead of refusing to.
  bool prepare_drops_foreign_tables = false;
  int64_t partitions = 0;
  // Ride through faults: rounds that fail as aborted, unavailable or indeterminate are counted and
  // retried after a backoff; the run ends at an inconsistency, or when no transfer has succeeded
  // for give_up_after.
  bool keep_going = false;
  std::chrono::nanoseconds give_up_after{0};
  // Every node of a multi-address DSN serves what any node acknowledged (Galera with
  // wsrep_sync_wait, say): a read there that misses an acknowledged commit is stale. Without it only
  // the node that acknowledged is held to it.
  bool causal_reads = false;
  // How long the run goes on before it stops in order by itself; 0 runs until it fails or is stopped.
  std::chrono::nanoseconds duration{0};
  // Where the run's report (JSON) is written, after every period and at the end; empty: nowhere.
  std::string report_file;
  // Where Prometheus metrics are served ("host:port", ":port" binds loopback); empty: not served.
  std::string metrics_addr;
  // What every worker's choice of accounts, snapshots and openings is drawn from (rand.h): the same
  // seed draws the same sequence per worker. Absent, Normalize draws one, which the echo and the
  // report then show so that the run can be repeated.
  std::optional<int64_t> seed;
  // This process's share of the bank when several processes run on it ("i/n", share.h); the whole
  // bank when empty. The -shard flag and MYSQL_TRANSFER_SHARD come before it, as for the DSN.
  Share shard;

  BasePluginConfig check_balance;
  QuiescedCheckConfig check_quiesced;
  BasePluginConfig read_snapshot;
  BasePluginConfig read_too_old_snapshot;
  ReadLongConfig read_long;
  BasePluginConfig transfer_basic;
  BasePluginConfig transfer_one_phase;
  BasePluginConfig transfer_two_xa;
  BasePluginConfig transfer_simple;
  // Reads both accounts without locking and writes the values it computed (a lost update shows).
  BasePluginConfig transfer_optimistic;
  LargeTransferPluginConfig transfer_large;
  BackgroundTaskConfig run_evict;
  BackgroundTaskConfig run_purge;
  BackgroundTaskConfig show_status;
  BackgroundTaskConfig heartbeat;
  ReplicaReadConfig replica_read;
  ReplicaReadConfig check_version;
  BasePluginConfig session_hint;
  FlashbackConfig flashback_query;
  ReplicaReadConfig replica_session_hint;
  ReplicaFlashbackConfig replica_flashback_query;
  CdcReadConfig check_cdc;

  bool operator==(const Config&) const = default;
};

// Decodes TOML text. Keys match exactly or, failing that, ignoring letter case. Unknown keys and
// sections are ignored; when `unknown` is given, each adds one line to it naming the key, its line
// and the nearest known name, if one is close. A TOML syntax error, a value of the wrong type or a
// bad duration is an error naming the position (and the key). Absent keys keep their zero values.
errors::Result<Config> DecodeConfig(std::string_view toml_text, std::vector<std::string>* unknown = nullptr);

// Reads the whole regular file at `path` and decodes it. A path that cannot be opened or read (the
// empty path included), or that is not a regular file (a FIFO would block the start for ever), is
// an error naming the path and the reason.
errors::Result<Config> ReadConfigFile(const std::string& path, std::vector<std::string>* unknown = nullptr);

// Replaces the zero values that have defaults: row_count 100, initial_balance 1000,
// isolation "repeatable-read", give_up_after 5m, a seed drawn from the system's entropy and, when
// read_long is enabled, read_long.interval 5s and read_long.total 600s; when check_quiesced is
// enabled, check_quiesced.interval 5s.
// Negative values stay.
void Normalize(Config& conf);

// The whole record as TOML: top-level keys, then every section after an empty line, its keys
// indented by two blanks. Durations are written by EchoDuration, every DSN with its password
// masked, and every other text as mysql::ShownValue shows it: masked where it holds a DSN given in
// the wrong place, and cut at a few hundred bytes, so that neither a password nor a value of
// megabytes reaches the output.
std::string EchoConfig(const Config& conf);
// A duration's value in the echo: Go's form, quoted, so that the echo reads back as the same TOML
// ("5m0s", "300ms", "0s") and no one has to count the zeros of nanoseconds.
std::string EchoDuration(std::chrono::nanoseconds d);

// The names of the record's sections, in the file's (and the echo's) order.
std::span<const std::string_view> SectionNames();

// Every duration key of the record, of every section whether enabled or not, in the echo's order,
// named as in the file ("duration", "read_long.interval"). The walk is the one decoding and the
// echo make, so a duration key added to a section's kind is reached without a list of its own.
void VisitDurations(const Config& conf,
                    const std::function<void(std::string_view key, std::chrono::nanoseconds value)>& visit);

// The whole record as one JSON object: top-level keys, then one object per section. Durations are
// nanosecond counts (what readers of the report file expect), and texts are masked and cut as in
// the echo.
std::string ConfigJson(const Config& conf);

}  // namespace transfer
