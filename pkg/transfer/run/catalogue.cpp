#include "pkg/transfer/run/catalogue.h"

#include <algorithm>

#include "pkg/transfer/background/background.h"
#include "pkg/transfer/background/show_status.h"
#include "pkg/transfer/checks/check.h"
#include "pkg/transfer/checks/check_plugins.h"
#include "pkg/transfer/checks/check_quiesced.h"
#include "pkg/transfer/core/pause.h"
#include "pkg/transfer/replica/replica.h"
#include "pkg/transfer/replica/replica_hint.h"
#include "pkg/transfer/replica/version_cdc.h"
#include "pkg/transfer/run/first_pause.h"
#include "pkg/transfer/txn/transfer_plugins.h"

namespace transfer {

namespace {

template <auto Section>
bool On(const Config& c) {
  return (c.*Section).enabled;
}

template <auto Section>
int64_t Threads(const Config& c) {
  return (c.*Section).threads;
}

// A plugin that keeps nothing between rounds: every instance calls the same function.
template <errors::Error (*Round)(const Services&, const context::Context&, const std::string&)>
RoundFn Stateless(const Services& s) {
  return [&s](const context::Context& ctx, const std::string& id) { return Round(s, ctx, id); };
}

// A plugin with state of its own: every instance gets a fresh object.
template <class R>
RoundFn Stateful(const Services& s) {
  return R(s);
}

template <auto Section>
std::pair<int64_t, int64_t> Span(const Config& c) {
  return {(c.*Section).min_seconds, (c.*Section).max_seconds};
}

template <auto Section>
const std::string& ReplicaOf(const Config& c) {
  return (c.*Section).replica_dsn;
}

template <auto Section>
const std::string& DownstreamOf(const Config& c) {
  return (c.*Section).downstream_dsn;
}

// The first pause of a check reading within `Section`'s span: its far end.
template <auto Section>
std::chrono::nanoseconds FarthestBack(const Config& c) {
  return SecondsToSleep(std::max<int64_t>(0, (c.*Section).max_seconds));
}

// The replica's flashback check pauses for the primary check's span, as it always has, and for
// its own when that reaches farther: a first read further back than the run would see the tables
// as they were before the bank was made.
std::chrono::nanoseconds ReplicaFlashbackFarthestBack(const Config& c) {
  return std::max(FarthestBack<&Config::flashback_query>(c), FarthestBack<&Config::replica_flashback_query>(c));
}

std::chrono::nanoseconds HintedFarthestBack(const Config&) {
  return std::chrono::seconds(kHintedFlashbackWindow.maxSeconds);
}

using enum PluginKind;
using Ssot = PluginTraits::Ssot;

constexpr PluginTraits kWholeRead{.readsEveryAccount = true};
constexpr PluginTraits kProbe{.readsEveryAccount = true, .provenByRefusal = true};
constexpr PluginTraits kWholeReadAtSnapshot{.readsEveryAccount = true, .comparesWithSsot = true};
constexpr PluginTraits kMoves{.minAccounts = 2};

const PluginRow kRows[] = {
    {"check_balance", "check_balance", kCheck, On<&Config::check_balance>, Threads<&Config::check_balance>, {},
     kWholeReadAtSnapshot, Stateless<CheckBalanceRound>},
    // One instance. It reads with no transfer in flight, so it never sees a transfer half done,
    // whatever the server's snapshots: not a read of every account in the sense of the traits.
    {"check_quiesced", "check_quiesced", kCheck, On<&Config::check_quiesced>, nullptr, {}, {},
     Stateful<QuiescedCheck>},
    {"session_hint", "session_hint", kCheck, On<&Config::session_hint>, Threads<&Config::session_hint>,
     {.partitions = true}, {}, Stateless<CheckSessionHintRound>},
    {"flashback_query", "flashback_query", kCheck, On<&Config::flashback_query>, Threads<&Config::flashback_query>,
     {}, {.flashbackSpan = Span<&Config::flashback_query>, .firstPause = FarthestBack<&Config::flashback_query>},
     Stateless<CheckFlashbackRead>},
    // Runs where both sections are enabled, with session_hint's threads.
    {"flashback_session_hint", "session_hint", kCheck,
     [](const Config& c) { return c.session_hint.enabled && c.flashback_query.enabled; },
     Threads<&Config::session_hint>, {.partitions = true}, {.firstPause = HintedFarthestBack},
     Stateless<CheckFlashbackSessionHintRead>},
    {"read_snapshot", "read_snapshot", kCheck, On<&Config::read_snapshot>, Threads<&Config::read_snapshot>, {},
     kWholeReadAtSnapshot, Stateless<ReadSnapshotRound>},
    {"read_too_old_snapshot", "read_too_old_snapshot", kCheck, On<&Config::read_too_old_snapshot>,
     Threads<&Config::read_too_old_snapshot>, {}, kProbe, Stateless<ReadTooOldSnapshotRound>},
    {"read_long", "read_long", kCheck, On<&Config::read_long>, Threads<&Config::read_long>, {},
     kWholeReadAtSnapshot, Stateless<ReadLongRound>},
    {"transfer_basic", "transfer_basic", kTransfer, On<&Config::transfer_basic>, Threads<&Config::transfer_basic>,
     {.xa = true}, kMoves, Stateless<TransferBasicRound>},
    {"transfer_one_phase", "transfer_one_phase", kTransfer, On<&Config::transfer_one_phase>,
     Threads<&Config::transfer_one_phase>, {.xa = true}, {.minAccounts = 2, .ssot = Ssot::kNoCommitTs},
     Stateless<TransferOnePhaseRound>},
    {"transfer_two_xa", "transfer_two_xa", kTransfer, On<&Config::transfer_two_xa>, Threads<&Config::transfer_two_xa>,
     {.xa = true}, {.minAccounts = 2, .branchesCommitApart = true, .recordsOnlyWithSsot = true},
     Stateless<TransferTwoXARound>},
    // More transfer_basic instances; transfer_large.count reaches no further.
    {"transfer_basic", "transfer_large", kTransfer, On<&Config::transfer_large>, Threads<&Config::transfer_large>,
     {.xa = true}, kMoves, Stateless<TransferBasicRound>},
    {"transfer_simple", "transfer_simple", kTransfer, On<&Config::transfer_simple>, Threads<&Config::transfer_simple>,
     {}, {.minAccounts = 2, .ssot = Ssot::kNotRecorded}, Stateless<TransferSimpleRound>},
    // Plain BEGIN/COMMIT like transfer_simple, and like it never recorded in the source of truth.
    {"transfer_optimistic", "transfer_optimistic", kTransfer, On<&Config::transfer_optimistic>,
     Threads<&Config::transfer_optimistic>, {}, {.minAccounts = 2, .ssot = Ssot::kNotRecorded},
     Stateless<TransferOptimisticRound>},
    {"replica_read", "replica_read", kCheck, On<&Config::replica_read>, Threads<&Config::replica_read>,
     {.replica = ReplicaOf<&Config::replica_read>}, kWholeRead, Stateful<ReplicaReadRound>},
    {"replica_session_hint", "replica_session_hint", kCheck, On<&Config::replica_session_hint>,
     Threads<&Config::replica_session_hint>, {.replica = ReplicaOf<&Config::replica_session_hint>, .partitions = true},
     {}, Stateless<ReplicaSessionHintRound>},
    // Its first pause is the farther of flashback_query's far end (the primary check's) and its own.
    {"replica_flash_back", "replica_flashback_query", kCheck, On<&Config::replica_flashback_query>,
     Threads<&Config::replica_flashback_query>, {.replica = ReplicaOf<&Config::replica_flashback_query>},
     {.flashbackSpan = Span<&Config::replica_flashback_query>, .firstPause = ReplicaFlashbackFarthestBack},
     Stateless<ReplicaFlashbackRead>},
    // Runs where both replica sections are enabled, with replica_session_hint's threads.
    {"replica_flashback_session_hint", "replica_session_hint", kCheck,
     [](const Config& c) { return c.replica_session_hint.enabled && c.replica_flashback_query.enabled; },
     Threads<&Config::replica_session_hint>, {.replica = ReplicaOf<&Config::replica_session_hint>, .partitions = true},
     {.firstPause = HintedFarthestBack}, Stateless<ReplicaFlashbackSessionHintRead>},
    {"check_version", "check_version", kCheck, On<&Config::check_version>, Threads<&Config::check_version>,
     {.replica = ReplicaOf<&Config::check_version>, .snapshotPositions = true}, {.minAccounts = 1},
     Stateless<CheckVersionRound>},
    {"check_cdc", "check_cdc", kCheck, On<&Config::check_cdc>, Threads<&Config::check_cdc>,
     {.downstream = DownstreamOf<&Config::check_cdc>}, kWholeRead, Stateless<CheckCdcRound>},
    {"run_evict", "run_evict", kBackground, On<&Config::run_evict>, nullptr, {}, {}, Stateless<EvictRound>},
    {"run_purge", "run_purge", kBackground, On<&Config::run_purge>, nullptr, {}, {}, Stateless<PurgeRound>},
    {"show_status", "show_status", kBackground, On<&Config::show_status>, nullptr, {}, {}, Stateful<ShowStatusRound>},
    {"heartbeat", "heartbeat", kBackground, On<&Config::heartbeat>, nullptr, {}, {}, Stateless<HeartbeatRound>},
    // Trims the source of truth whenever there is one that keeps history.
    {"ssot_gc", "", kBackground, [](const Config& c) { return c.enable_ssot; }, nullptr, {}, {},
     [](const Services& s) -> RoundFn { return SsotGcRound(s, kSsotGcInterval); }},
};

class CataloguePlugin final : public Plugin {
 public:
  CataloguePlugin(const PluginRow& row, RoundFn round) : row_(row), round_(std::move(round)) {}
  std::string_view Name() const override { return row_.name; }
  errors::Error Round(const context::Context& ctx, const std::string& id) override { return round_(ctx, id); }
  bool MovesMoney() const override { return row_.kind == kTransfer; }
  bool Background() const override { return row_.kind == kBackground; }

 private:
  PluginRow row_;
  RoundFn round_;
};

}  // namespace

std::span<const PluginRow> Catalogue() { return kRows; }

std::unique_ptr<Plugin> NewPlugin(const PluginRow& row, const Services& s) {
  RoundFn round = row.newRound(s);
  if (row.traits.firstPause != nullptr) round = FirstPause(*s.conf, row.traits.firstPause, std::move(round));
  return std::make_unique<CataloguePlugin>(row, std::move(round));
}

bool RunsXa(const Config& conf, std::span<const PluginRow> catalogue) {
  return std::ranges::any_of(catalogue, [&](const PluginRow& row) { return row.needs.xa && row.enabled(conf); });
}

std::vector<std::string_view> XaSections(std::span<const PluginRow> catalogue) {
  std::vector<std::string_view> out;
  for (const PluginRow& row : catalogue) {
    if (row.needs.xa && std::ranges::find(out, row.section) == out.end()) out.push_back(row.section);
  }
  return out;
}

PluginRoles RolesOf(const Config& conf, std::span<const PluginRow> catalogue) {
  PluginRoles roles;
  for (const PluginRow& row : catalogue) {
    if (!row.enabled(conf)) continue;
    const std::string name(row.name);
    switch (row.kind) {
      case kTransfer:
        roles.movesMoney.insert(name);
        break;
      case kBackground:
        roles.background.insert(name);
        break;
      case kCheck:
        roles.checks[name] = {.reads = row.needs.replica != nullptr      ? "its replica"
                                       : row.needs.downstream != nullptr ? "the downstream copy"
                                                                         : "the accounts",
                              .provenByRefusal = row.traits.provenByRefusal};
        break;
    }
  }
  return roles;
}

std::unique_ptr<Plugin> NewPlugin(std::string_view name, const Services& s) {
  for (const PluginRow& row : kRows) {
    if (row.name == name) return NewPlugin(row, s);
  }
  return nullptr;
}

}  // namespace transfer
