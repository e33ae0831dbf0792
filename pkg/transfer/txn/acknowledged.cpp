#include "pkg/transfer/txn/acknowledged.h"

#include <optional>
#include <vector>

#include "pkg/transfer/core/clock.h"
#include "pkg/transfer/failure/err.h"
#include "pkg/transfer/observe/journal.h"
#include "pkg/transfer/observe/round_tag.h"

namespace transfer {

namespace {

void Note(const context::Context& ctx, const Services& p, int64_t src, int64_t dst, int64_t amount,
          const MovedRows& rows, bool inDoubt, ReadKind read, Clock::TimePoint now) {
  if (p.journal == nullptr) return;
  p.journal->Add({RoundTag(ctx), src, dst, amount, rows.srcBalance, rows.srcVersion, rows.dstBalance, rows.dstVersion,
                  inDoubt, read == ReadKind::kSnapshot, p.node,
                  p.acked != nullptr ? p.acked->Since(now) : std::chrono::nanoseconds(0)});
}

// What the locking read found on `id`, against what was acknowledged before the transfer began.
void Judge(int64_t id, int64_t readVersion, int64_t readBalance, const Acked::State& before, uint64_t tag,
           std::vector<LostCommit>& found) {
  if (before.version < 0) return;
  if (readVersion > before.version || (readVersion == before.version && readBalance == before.balance)) return;
  found.push_back({.account = id, .acked = before, .readVersion = readVersion, .readBalance = readBalance, .tag = tag});
}

// The acknowledged transfer of the journal that left `version` and `balance` on `account`, other
// than `self`; 0 when the journal does not reach it.
uint64_t WhoLeft(const std::vector<Journal::Entry>& entries, int64_t account, int64_t version, int64_t balance,
                 uint64_t self) {
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (it->inDoubt || it->tag == self) continue;
    if ((it->src == account && it->srcVersion == version && it->srcBalance == balance) ||
        (it->dst == account && it->dstVersion == version && it->dstBalance == balance)) {
      return it->tag;
    }
  }
  return 0;
}

struct Side {
  int64_t id, version;
  std::optional<Acked::State> earlier;  // what the record held at this version from another commit
  Acked::State before;
};

// The lost-update rule for a transfer that read without locking: each account it left at a
// version an acknowledged commit had already left there, or below what was acknowledged when it
// began, had that commit's work overwritten.
errors::Error JudgeLostUpdates(const context::Context& ctx, const Services& p, std::initializer_list<Side> sides,
                               std::chrono::nanoseconds at) {
  const uint64_t self = RoundTag(ctx);
  const auto name = [&](uint64_t tag) { return p.traces != nullptr && tag != 0 ? p.traces->Name(tag) : ""; };
  const auto nodeName = [&](int node) { return p.cluster != nullptr ? p.cluster->Name(node) : std::string(); };
  std::vector<LostUpdate> found;
  std::vector<Journal::Entry> entries;
  bool read = false;
  for (const Side& s : sides) {
    std::optional<Acked::State> first = s.earlier;
    if (!first && s.before.version >= s.version) first = s.before;
    if (!first) continue;
    if (!read && p.journal != nullptr) entries = p.journal->Entries();
    read = true;
    p.acked->CountLostUpdate();
    const bool atStart = first->node < 0;
    found.push_back({.account = s.id,
                     .readVersion = s.version - 1,
                     .version = s.version,
                     .firstVersion = first->version,
                     .first = atStart ? "" : name(WhoLeft(entries, s.id, first->version, first->balance, self)),
                     .second = name(self),
                     .firstAtStart = atStart,
                     .firstNode = atStart ? "" : nodeName(first->node),
                     .secondNode = nodeName(p.node),
                     .firstAt = first->at,
                     .secondAt = at});
  }
  if (found.empty()) return {};
  return NewLostUpdates({.found = std::move(found)});
}

}  // namespace

AckedBefore AckedAtStart(const Services& p, int64_t src, int64_t dst) {
  if (p.acked == nullptr) return {};
  return {p.acked->Get(src), p.acked->Get(dst)};
}

errors::Error Acknowledged(const context::Context& ctx, const Services& p, int64_t src, int64_t dst, int64_t amount,
                           const MovedRows& rows, const AckedBefore& before, ReadKind read) {
  const Clock::TimePoint now = ClockOf(ctx)->Now();
  Note(ctx, p, src, dst, amount, rows, false, read, now);
  if (p.acked == nullptr) return {};
  const uint64_t tag = RoundTag(ctx);
  const Acked::Stamp stamp = p.acked->StampOf(p.node, tag, now);
  std::optional<Acked::State> srcEarlier = p.acked->Record(src, rows.srcVersion, rows.srcBalance, stamp);
  std::optional<Acked::State> dstEarlier = p.acked->Record(dst, rows.dstVersion, rows.dstBalance, stamp);
  p.acked->CountCommitted();
  if (read == ReadKind::kSnapshot) {
    return JudgeLostUpdates(ctx, p,
                            {{src, rows.srcVersion, srcEarlier, before.src}, {dst, rows.dstVersion, dstEarlier, before.dst}},
                            p.acked->Since(now));
  }
  // The rows as the transfer's locking reads found them: one version and the amount back.
  std::vector<LostCommit> found;
  Judge(src, rows.srcVersion - 1, rows.srcBalance + amount, before.src, tag, found);
  Judge(dst, rows.dstVersion - 1, rows.dstBalance - amount, before.dst, tag, found);
  if (found.empty()) return {};
  return NewLostCommits({.found = std::move(found), .byTransfer = true});
}

void InDoubt(const context::Context& ctx, const Services& p, int64_t src, int64_t dst, int64_t amount,
             const MovedRows& rows, ReadKind read) {
  Note(ctx, p, src, dst, amount, rows, true, read, ClockOf(ctx)->Now());
  if (p.acked != nullptr) p.acked->CountInDoubt();
}

}  // namespace transfer
