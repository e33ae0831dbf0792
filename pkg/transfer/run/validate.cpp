#include "pkg/transfer/run/validate.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "pkg/mysql/dsn.h"
#include "pkg/transfer/core/config.h"
#include "pkg/transfer/core/router.h"

namespace transfer {

namespace {

// The account table's id and balance columns are INT.
constexpr int64_t kIntMin = std::numeric_limits<int32_t>::min();
constexpr int64_t kIntMax = std::numeric_limits<int32_t>::max();

errors::Error Invalid(std::string_view what) { return errors::Errorf("invalid configuration: {}", what); }

errors::Error ValidateThreads(const Config& conf, std::span<const PluginRow> catalogue) {
  bool any = false;
  for (const PluginRow& row : catalogue) {
    // A row without a section (ssot_gc) only comes with the others.
    if (row.section.empty() || !row.enabled(conf)) continue;
    any = true;
    if (row.threads == nullptr) continue;
    if (const int64_t threads = row.threads(conf); threads < 1 || threads > kMaxPluginThreads) {
      return Invalid(fmt::format("{}.threads must be between 1 and {} when {} is enabled (got {})", row.section,
                                 kMaxPluginThreads, row.section, threads));
    }
  }
  if (!any) return Invalid("no plugin is enabled: enable at least one section (examples/ has ready files)");
  return {};
}

// Every duration key the file format has, a section's whether it is enabled or not.
errors::Error ValidateDurations(const Config& conf) {
  errors::Error first;
  VisitDurations(conf, [&](std::string_view key, std::chrono::nanoseconds d) {
    if (!first && d.count() < 0) first = Invalid(fmt::format("{} must not be negative (got {}ns)", key, d.count()));
  });
  return first;
}

struct IsolationLevel {
  std::string_view key;  // as the configuration names it
  std::string_view sql;
};
constexpr IsolationLevel kIsolationLevels[] = {
    {"repeatable-read", "REPEATABLE READ"},
    {"read-committed", "READ COMMITTED"},
    {"serializable", "SERIALIZABLE"},
};

// Empty is the default, as before Normalize.
const IsolationLevel* FindIsolation(std::string_view key) {
  if (key.empty()) return &kIsolationLevels[0];
  for (const IsolationLevel& level : kIsolationLevels) {
    if (level.key == key) return &level;
  }
  return nullptr;
}

// The servers behind a sharded front: each a DSN of one server, named once, beside the single
// table such a front holds.
errors::Error ValidateShardDsns(const Config& conf) {
  if (conf.shard_dsns.empty()) return {};
  if (MultiTableLayout(conf)) {
    return Invalid("shard_dsns names the servers behind a sharded front's one table, and partitions with for_mysql "
                   "make tables of their own: leave partitions out, or shard_dsns");
  }
  std::vector<std::string> seen;
  for (size_t i = 0; i < conf.shard_dsns.size(); i++) {
    auto parsed = mysql::ParseDSN(conf.shard_dsns[i]);
    if (!parsed) return Invalid(fmt::format("shard_dsns[{}]: {}", i, parsed.error().Message()));
    if (parsed->endpoints.size() > 1) {
      return Invalid(fmt::format("shard_dsns[{}] names {} addresses; each entry is one server",
                                 i, parsed->endpoints.size()));
    }
    std::string where = parsed->network == mysql::DSN::Network::kUnix ? parsed->socketPath : parsed->EndpointName(0);
    if (std::find(seen.begin(), seen.end(), where) != seen.end()) {
      return Invalid(fmt::format("shard_dsns names {} twice", where));
    }
    seen.push_back(std::move(where));
  }
  return {};
}

}  // namespace

std::string SessionIsolationStatement(std::string_view isolation) {
  const IsolationLevel* level = FindIsolation(isolation);
  return fmt::format("SET SESSION TRANSACTION ISOLATION LEVEL {}", level ? level->sql : "REPEATABLE READ");
}

errors::Error ValidateLayout(const Config& conf) {
  if (FindIsolation(conf.isolation) == nullptr) {
    return Invalid(fmt::format(
        "isolation must be \"repeatable-read\", \"read-committed\" or \"serializable\" (got {:?})",
        mysql::ShownValue(conf.isolation)));
  }
  if (conf.partitions < 0) {
    return errors::Errorf("invalid configuration: partitions must not be negative (got {})", conf.partitions);
  }
  // Ids run from 0 to row_count - 1 in an INT column.
  if (conf.row_count < 0 || conf.row_count > kIntMax + 1) {
    return Invalid(fmt::format("row_count must be between 0 and {} (got {})", kIntMax + 1, conf.row_count));
  }
  // Before prepare drops anything: the table names are built in memory, one per partition.
  if (conf.partitions > kMaxPartitions) {
    return Invalid(fmt::format("partitions must be at most {} (got {})", kMaxPartitions, conf.partitions));
  }
  if (conf.partitions > conf.row_count) {
    return Invalid(fmt::format("partitions must be at most row_count, {}, or a table would hold no account (got {})",
                               conf.row_count, conf.partitions));
  }
  if (conf.initial_balance < kIntMin || conf.initial_balance > kIntMax) {
    return Invalid(fmt::format("initial_balance must fit the balance column, between {} and {} (got {})", kIntMin,
                               kIntMax, conf.initial_balance));
  }
  if (errors::Error err = ValidateShardDsns(conf)) return err;
  // Both bounds above keep the bank's total within 2^62; checked anyway, since every check compares with it.
  if (int64_t total = 0; __builtin_mul_overflow(conf.row_count, conf.initial_balance, &total)) {
    return Invalid("row_count x initial_balance does not fit a 64-bit integer");
  }
  return {};
}

errors::Error ValidateForPrepare(const Config& conf) {
  if (errors::Error err = ValidateLayout(conf)) return err;
  if (!conf.shard.Whole() && conf.shard.index != 0) {
    return Invalid(fmt::format("prepare makes the whole bank, once: run it with share 0 or without a share (this is "
                               "share {})",
                               conf.shard.Text()));
  }
  return {};
}

namespace {

// A share moves money among its own accounts: it needs two, whatever else it runs.
errors::Error ValidateShare(const Config& conf) {
  const Share& share = conf.shard;
  if (share.Whole() || share.Accounts(conf.row_count) >= 2) return {};
  return Invalid(fmt::format("share {} holds {} of the {} accounts (their ids mod {} are {}): a share needs at least "
                             "2 to move money between; split the bank among fewer processes, or make more accounts",
                             share.Text(), share.Accounts(conf.row_count), conf.row_count, share.count,
                             share.index));
}

// What one enabled row asks of the configuration on its own: enough accounts, a flashback span.
errors::Error ValidateRow(const Config& conf, const PluginRow& row) {
  const PluginTraits& t = row.traits;
  if (conf.row_count < t.minAccounts) {
    return Invalid(fmt::format("row_count must be at least {} when {} is enabled (got {})", t.minAccounts,
                               row.section, conf.row_count));
  }
  if (t.flashbackSpan == nullptr) return {};
  const auto [min, max] = t.flashbackSpan(conf);
  // A moment in the future is no flashback: the server refuses the statement (1064 on dbsim).
  if (min < 0) {
    return Invalid(fmt::format("{0}.min_seconds must not be negative: the check reads as of that many seconds ago "
                               "(got min_seconds {1}, max_seconds {2})",
                               row.section, min, max));
  }
  if (max <= min) {
    return Invalid(fmt::format(
        "{0}.max_seconds must be greater than {0}.min_seconds (got max_seconds {1}, min_seconds {2})", row.section,
        max, min));
  }
  return {};
}

// What the enabled checks do between them, for the rows that cannot run beside it.
struct EnabledChecks {
  bool readEveryAccount = false;
  // Compares a snapshot with the source of truth, which it keeps and stamps: with enable_ssot and
  // enable_cts only.
  bool compareWithSsot = false;
};

EnabledChecks ChecksOf(const Config& conf, std::span<const PluginRow> catalogue) {
  EnabledChecks out;
  for (const PluginRow& row : catalogue) {
    if (!row.enabled(conf)) continue;
    out.readEveryAccount |= row.traits.readsEveryAccount;
    out.compareWithSsot |= row.traits.comparesWithSsot;
  }
  out.compareWithSsot = out.compareWithSsot && conf.enable_ssot && conf.enable_cts;
  return out;
}

// Whether one enabled row can run beside the enabled checks.
errors::Error ValidateBeside(const Config& conf, const PluginRow& row, EnabledChecks checks) {
  // Without commit timestamps any server commits the two branches of a two-branch transfer as two
  // transactions, one after the other: a read in between sees half a transfer, and every check
  // that reads the accounts would report an inconsistency the server never had.
  if (row.traits.branchesCommitApart && !conf.enable_cts && checks.readEveryAccount) {
    return Invalid(fmt::format("{} cannot run beside a check that reads every account without enable_cts: the "
                               "server commits the two branches one after the other, so a check would see half a "
                               "transfer",
                               row.section));
  }
  // The other shares' checks read this share's accounts too, whatever this process runs.
  if (row.traits.branchesCommitApart && !conf.enable_cts && !conf.shard.Whole()) {
    return Invalid(fmt::format("{} cannot run in a share of the bank without enable_cts: the checks of every share "
                               "read every account, and the server commits the two branches one after the other, "
                               "so they would see half a transfer",
                               row.section));
  }
  // Plain transfers never report to the source of truth, and a one-phase commit carries no commit
  // timestamp (it becomes visible at the server's moment, not the recorded one): a check comparing a
  // snapshot with the source of truth would find balances it does not know, or differ in between.
  if (checks.compareWithSsot && row.traits.ssot == PluginTraits::Ssot::kNotRecorded) {
    return Invalid(fmt::format("{} cannot run beside enable_ssot: its transfers are not recorded in the source of "
                               "truth, so every check at a snapshot would find balances it does not know",
                               row.section));
  }
  if (checks.compareWithSsot && row.traits.ssot == PluginTraits::Ssot::kNoCommitTs) {
    return Invalid(fmt::format("{} cannot run beside enable_ssot with a check at a snapshot: a one-phase commit "
                               "carries no commit timestamp, so the moment it becomes visible differs from the one "
                               "the source of truth records",
                               row.section));
  }
  return {};
}

}  // namespace

errors::Error ValidateForRun(const Config& conf, std::span<const PluginRow> catalogue) {
  if (errors::Error err = ValidateLayout(conf)) return err;
  if (errors::Error err = ValidateThreads(conf, catalogue)) return err;
  if (errors::Error err = ValidateDurations(conf)) return err;
  if (errors::Error err = ValidateShare(conf)) return err;
  for (const PluginRow& row : catalogue) {
    if (!row.enabled(conf)) continue;
    if (errors::Error err = ValidateRow(conf, row)) return err;
  }
  const EnabledChecks checks = ChecksOf(conf, catalogue);
  for (const PluginRow& row : catalogue) {
    if (!row.enabled(conf)) continue;
    if (errors::Error err = ValidateBeside(conf, row, checks)) return err;
  }
  // At read-committed every statement reads a snapshot of its own; with one table per partition a
  // check reads the bank in one statement per table, and a transfer between two tables that
  // commits in between is seen half done.
  if (conf.isolation == "read-committed" && MultiTableLayout(conf) && checks.readEveryAccount) {
    return errors::New(
        "invalid configuration: isolation = \"read-committed\" cannot run beside a balance check with partitions: "
        "each table is read at another moment, so a check would see half a transfer; use repeatable-read, or one "
        "table");
  }
  return {};
}

std::vector<std::string> KeysWithoutEffect(const Config& conf) {
  std::vector<std::string> out;
  if (conf.transfer_large.count != 0) {
    out.push_back(fmt::format("transfer_large.count = {} has no effect: transfer_large runs more instances of "
                              "transfer_basic, each moving money between two accounts; the key is still read so "
                              "that older files run",
                              conf.transfer_large.count));
  }
  return out;
}

}  // namespace transfer
