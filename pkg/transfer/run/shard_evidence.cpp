#include "pkg/transfer/run/shard_evidence.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "pkg/mysql/dsn.h"
#include "pkg/transfer/core/clock.h"
#include "pkg/transfer/core/connector.h"
#include "pkg/transfer/failure/err.h"
#include "pkg/transfer/failure/failure.h"

namespace transfer {

namespace {

// Where a shard's DSN points, as the verdict names it.
std::string ShardName(const mysql::DSN& d) {
  if (d.network == mysql::DSN::Network::kUnix) return d.socketPath;
  return d.EndpointName(0);
}

std::string BranchWord(size_t n) { return n == 1 ? "branch" : "branches"; }

// The shards a front's record names as the transaction's members, other than `self`, by label.
std::vector<std::string> Siblings(const std::vector<ShardState>& states, const ShardState& self,
                                  const ShardBranchState& b) {
  std::vector<std::string> out;
  for (const ShardState& s : states) {
    if (&s == &self) continue;
    if (std::ranges::find(b.front.members, s.name) == b.front.members.end()) continue;
    const bool holds = std::ranges::any_of(s.branches, [&](const ShardBranchState& o) { return o.id == b.id; });
    if (!holds) out.push_back(s.Label());
  }
  return out;
}

// The same figures and the same branches held, shard by shard.
bool SameHoldings(const std::vector<ShardState>& a, const std::vector<ShardState>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (a[i].rows != b[i].rows || a[i].balance != b[i].balance || a[i].versions != b[i].versions ||
        a[i].branches.size() != b[i].branches.size()) {
      return false;
    }
    for (size_t j = 0; j < a[i].branches.size(); j++) {
      if (a[i].branches[j].id != b[i].branches[j].id) return false;
    }
  }
  return true;
}

constexpr std::chrono::milliseconds kSettlePause{250};

}  // namespace

std::vector<ShardState> SettleShardStates(const context::Context& ctx,
                                          const std::function<std::vector<ShardState>()>& read, const Config& conf,
                                          std::chrono::nanoseconds still, std::chrono::nanoseconds limit) {
  std::vector<ShardState> states = read();
  const std::shared_ptr<const Clock> clock = ClockOf(ctx);
  const auto giveUp = clock->Now() + limit;
  auto since = clock->Now();
  while (JudgeShards(states, conf) && clock->Now() - since < still && clock->Now() < giveUp) {
    if (!clock->SleepFor(ctx, kSettlePause)) break;
    std::vector<ShardState> next = read();
    if (!SameHoldings(next, states)) since = clock->Now();
    states = std::move(next);
  }
  return states;
}

std::string ShardState::Label() const { return fmt::format("shard {} ({})", number, name); }

errors::Result<std::shared_ptr<const ShardServers>> OpenShardServers(const Config& conf) {
  auto out = std::make_shared<ShardServers>();
  for (size_t i = 0; i < conf.shard_dsns.size(); i++) {
    auto parsed = mysql::ParseDSN(conf.shard_dsns[i]);
    if (!parsed) return errors::Fail(errors::Wrapf(parsed.error(), "shard_dsns[{}]: {}", i, parsed.error()));
    std::shared_ptr<mysql::Pool> pool = mysql::Pool::Open(*parsed);
    pool->SetMaxIdleConns(8);
    pool->SetMaxOpenConns(kMaxOpenConns);
    pool->SetSessionStatements({"SET SESSION TRANSACTION ISOLATION LEVEL READ COMMITTED"});
    pool->SetSessionBreaker([](const errors::Error& e) { return LostConnection(e); });
    out->push_back({static_cast<int>(i) + 1, ShardName(*parsed), std::move(pool)});
  }
  return std::shared_ptr<const ShardServers>(std::move(out));
}

std::vector<ShardState> ReadShardStates(const context::Context& ctx, const ShardServers& shards, mysql::Pool* front) {
  std::vector<ShardState> out;
  for (const ShardServer& shard : shards) {
    ShardState st{.number = shard.number, .name = shard.name, .rows = {}, .balance = {}, .versions = {}, .error = {},
                  .branches = {}};
    int64_t rows = 0;
    std::optional<int64_t> balance, versions;
    if (errors::Error err = shard.pool->QueryRow(ctx, "SELECT COUNT(*), SUM(balance), SUM(version) FROM accounts")
                                .Scan(rows, balance, versions)) {
      st.error = err.Message();
      out.push_back(std::move(st));
      continue;
    }
    st.rows = rows;
    st.balance = balance.value_or(0);
    st.versions = versions.value_or(0);
    auto listed = ListShardBranches(ctx, shard, front);
    if (!listed) {
      st.error = listed.error().Message();
    } else {
      for (size_t i = 0; i < listed->listing.listed.size(); i++) {
        const ListedBranch& b = listed->listing.listed[i];
        st.branches.push_back({b.Literal(), ParseDriverXaId(b.formatID, b.gtrid, b.bqual).has_value(),
                               i < listed->records.size() ? listed->records[i] : FrontRecord{}});
      }
    }
    out.push_back(std::move(st));
  }
  return out;
}

std::vector<std::string> ShardLines(const std::vector<ShardState>& states) {
  std::vector<std::string> lines;
  int64_t rows = 0, balance = 0, versions = 0;
  bool every = true;
  for (const ShardState& s : states) {
    if (!s.rows) {
      lines.push_back(fmt::format("Shard {} ({}): not read: {}", s.number, s.name, s.error));
      every = false;
      continue;
    }
    lines.push_back(fmt::format("Shard {} ({}): rows {}, balance {}, versions {}, prepared {}{}", s.number, s.name,
                                *s.rows, *s.balance, *s.versions, s.branches.size(),
                                s.error.empty() ? "" : fmt::format(" (its XA branches not read: {})", s.error)));
    for (const ShardBranchState& b : s.branches) {
      lines.push_back(fmt::format("  shard {} holds {} prepared, {}{}", s.number, b.id, DecisionWords(b.front),
                                  b.own ? " (this driver's)" : ""));
    }
    rows += *s.rows;
    balance += *s.balance;
    versions += *s.versions;
  }
  if (every && !states.empty()) {
    lines.push_back(fmt::format("Shards in all: rows {}, balance {}, versions {}", rows, balance, versions));
  }
  return lines;
}

errors::Error JudgeShards(const std::vector<ShardState>& states, const Config& conf) {
  if (states.empty()) return {};
  int64_t balance = 0;
  for (const ShardState& s : states) {
    if (!s.balance) return {};  // no verdict on part of the bank
    balance += *s.balance;
  }
  const int64_t expected = conf.row_count * conf.initial_balance;
  if (balance == expected) return {};

  std::vector<std::string> halves;
  for (const ShardState& s : states) {
    for (const ShardBranchState& b : s.branches) {
      if (b.front.decision != FrontDecision::kCommit) continue;
      const std::vector<std::string> siblings = Siblings(states, s, b);
      const std::string rest =
          siblings.empty()
              ? std::string("no other shard holds it prepared: its other part committed")
              : fmt::format("{} committed {}", fmt::join(siblings, " and "), siblings.size() == 1 ? "its half"
                                                                                                  : "their parts");
      halves.push_back(fmt::format("{} holds branch {} prepared, {}; {}", s.Label(), b.id, DecisionWords(b.front),
                                   rest));
    }
  }
  const std::string off = fmt::format("the shards' accounts add up to {}, expected {}: difference {:+}", balance,
                                      expected, balance - expected);
  if (!halves.empty()) {
    std::string sentence =
        halves.size() == 1
            ? fmt::format("a transfer is half committed: {}", halves.front())
            : fmt::format("{} transfers are half committed: {}", halves.size(), fmt::join(halves, "; "));
    Anomaly a("half_committed", {}, sentence);
    return NewAnomaly(fmt::format("[atomicity] {} ({})", sentence, off), std::move(a));
  }
  size_t prepared = 0;
  for (const ShardState& s : states) prepared += s.branches.size();
  const std::string sentence = fmt::format(
      "{}, and no shard holds a branch the front decided to commit{}: the front committed a transfer's part on one "
      "shard, and another shard lost its part",
      off,
      prepared == 0 ? "" : fmt::format(" ({} other {} prepared)", prepared, BranchWord(prepared)));
  return NewAnomaly("[atomicity] " + sentence, Anomaly("shard_lost_part", {}, sentence));
}

std::string PreparedOnShards(const std::vector<ShardState>& states) {
  std::vector<std::string> held;
  for (const ShardState& s : states) {
    for (const ShardBranchState& b : s.branches) {
      held.push_back(fmt::format("{} holds {} prepared, {}", s.Label(), b.id, DecisionWords(b.front)));
    }
  }
  if (held.empty()) return {};
  return fmt::format("{}", fmt::join(held, "; "));
}

std::string WhereIs(const context::Context& ctx, const ShardServers& shards, mysql::Pool& front, int64_t id) {
  for (const ShardServer& shard : shards) {
    int64_t n = 0;
    if (!shard.pool->QueryRow(ctx, "SELECT COUNT(*) FROM accounts WHERE id = ?", id).Scan(n) && n > 0) {
      return shard.Label();
    }
  }
  if (!shards.empty()) return {};
  // The front's own word: the partition it keeps the id in, and what that partition's comment
  // names (a Spider partition names its server).
  auto plan = front.Query(ctx, "EXPLAIN PARTITIONS SELECT id FROM accounts WHERE id = ?", id);
  if (!plan || !plan->Next()) return {};
  const std::vector<std::string>& columns = plan->Columns();
  auto at = std::ranges::find(columns, "partitions");
  if (at == columns.end()) return {};
  std::vector<std::optional<std::string>> values(columns.size());
  std::vector<mysql::ScanDest> targets;
  for (auto& v : values) targets.emplace_back(&v);
  if (plan->ScanInto(targets)) return {};
  const std::optional<std::string>& partition = values[static_cast<size_t>(at - columns.begin())];
  if (!partition || partition->empty() || partition->find(',') != std::string::npos) return {};
  std::string comment;
  if (front
          .QueryRow(ctx,
                    "SELECT PARTITION_COMMENT FROM information_schema.PARTITIONS WHERE TABLE_SCHEMA = DATABASE() AND "
                    "TABLE_NAME = 'accounts' AND PARTITION_NAME = ?",
                    *partition)
          .Scan(comment) ||
      comment.empty()) {
    return fmt::format("partition {}", *partition);
  }
  return fmt::format("partition {} ({})", *partition, comment);
}

}  // namespace transfer
