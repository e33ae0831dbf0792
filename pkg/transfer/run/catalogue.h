// The catalogue: one row per plugin, in the order the run registers them. Assembly builds the
// instances from the rows and validation judges the configuration by the rows' traits, so a new
// plugin is its section, one row here and one round function beside its kind
// (docs/adding-a-plugin.md).
//
// The rows are constants; the functions are pure and may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/context/context.h"
#include "pkg/errors/errors.h"
#include "pkg/transfer/core/config.h"
#include "pkg/transfer/core/services.h"
#include "pkg/transfer/run/plugin.h"
#include "pkg/transfer/run/summary.h"

namespace transfer {

// One instance's round, bound to the run's services and holding the instance's own state.
using RoundFn = std::function<errors::Error(const context::Context& ctx, const std::string& id)>;

enum class PluginKind {
  kTransfer,    // moves money: its successes tell that the server is serving
  kCheck,       // reads the accounts and judges them
  kBackground,  // maintenance and monitoring, one instance
};

// What a plugin needs beyond the primary, so that assembly opens it and validation asks for it.
struct PluginNeeds {
  // Services::replica, opened from its section's replica_dsn (unless the flag names one); null: none.
  const std::string& (*replica)(const Config& conf) = nullptr;
  // Services::downstream, opened from its section's downstream_dsn; null: none.
  const std::string& (*downstream)(const Config& conf) = nullptr;
  bool partitions = false;  // Services::sessionHint, initialised
  bool xa = false;          // XA transactions, which a Galera cluster refuses
  // With for_mysql, where in the primary's binary log a snapshot stands (replica_catch_up.h).
  bool snapshotPositions = false;
};

// What validation must know of a plugin to refuse a configuration it cannot be sound in.
struct PluginTraits {
  // Reads every account in one view, where half of a transfer whose branches commit apart shows.
  bool readsEveryAccount = false;
  // Compares a read at a snapshot with the source of truth.
  bool comparesWithSsot = false;
  // The fewest accounts it can work on.
  int64_t minAccounts = 0;
  // How its transfers stand with the source of truth.
  enum class Ssot {
    kRecorded,     // each commit is recorded at its commit timestamp
    kNotRecorded,  // its transfers never reach it
    kNoCommitTs,   // recorded, but the commit carries no timestamp: it becomes visible at the server's moment
  } ssot = Ssot::kRecorded;
  // Commits its two branches one after the other on a server without commit timestamps.
  bool branchesCommitApart = false;
  // Records its moves in the source of truth only with enable_ssot. The other recorded transfers
  // record theirs always, so the source must hold the accounts for them.
  bool recordsOnlyWithSsot = false;
  // A probe whose proof is the server's refusal of what it asks: a run in which it was refused has
  // proved its part, though it judged no read.
  bool provenByRefusal = false;
  // The span its flashback reads are drawn from, {min_seconds, max_seconds} of its section; null: none.
  std::pair<int64_t, int64_t> (*flashbackSpan)(const Config& conf) = nullptr;
  // How long its first round waits (first_pause.h), so that every moment it reads back to lies
  // after the start of the run; null: none.
  std::chrono::nanoseconds (*firstPause)(const Config& conf) = nullptr;
};

struct PluginRow {
  std::string_view name;     // the plugin's name: its counters and the log field "plugin"
  std::string_view section;  // the configuration section it is enabled by ("" for none)
  PluginKind kind;
  bool (*enabled)(const Config& conf);
  int64_t (*threads)(const Config& conf);  // instances to build; null: one, and no threads key
  PluginNeeds needs;
  PluginTraits traits;
  // One instance's round. `s` outlives every instance made from it.
  RoundFn (*newRound)(const Services& s);
};

// Every plugin of the driver, in registration order.
std::span<const PluginRow> Catalogue();

// The instance of `row` that the runner drives.
std::unique_ptr<Plugin> NewPlugin(const PluginRow& row, const Services& s);
std::unique_ptr<Plugin> NewPlugin(const PluginRow& row, const Services&& s) = delete;

// The roles of the plugins `conf` enables: which move money, which are background tasks, and what
// each check must have read for a run to pass.
PluginRoles RolesOf(const Config& conf, std::span<const PluginRow> catalogue = Catalogue());

// Whether a plugin `conf` enables runs XA transactions.
bool RunsXa(const Config& conf, std::span<const PluginRow> catalogue = Catalogue());

// The sections of the rows that run XA transactions, enabled or not, each once, in catalogue order.
std::vector<std::string_view> XaSections(std::span<const PluginRow> catalogue = Catalogue());

// The catalogue's plugin called `name` (its first row), or null when there is none by that name.
std::unique_ptr<Plugin> NewPlugin(std::string_view name, const Services& s);
std::unique_ptr<Plugin> NewPlugin(std::string_view name, const Services&& s) = delete;

}  // namespace transfer
