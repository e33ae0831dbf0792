#include "pkg/transfer/txn/acknowledged.h"

#include <vector>

#include "pkg/transfer/failure/err.h"
#include "pkg/transfer/observe/journal.h"
#include "pkg/transfer/observe/round_tag.h"

namespace transfer {

namespace {

void Note(const context::Context& ctx, const Services& p, int64_t src, int64_t dst, int64_t amount,
             const MovedRows& rows, bool inDoubt) {
  if (p.journal == nullptr) return;
  p.journal->Add({RoundTag(ctx), src, dst, amount, rows.srcBalance, rows.srcVersion, rows.dstBalance,
                  rows.dstVersion, inDoubt});
}

// What the locking read found on `id`, against what was acknowledged before the transfer began.
void Judge(int64_t id, int64_t readVersion, int64_t readBalance, const Acked::State& before, uint64_t tag,
           std::vector<LostCommit>& found) {
  if (before.version < 0) return;
  if (readVersion > before.version || (readVersion == before.version && readBalance == before.balance)) return;
  found.push_back({.account = id, .acked = before, .readVersion = readVersion, .readBalance = readBalance, .tag = tag});
}

}  // namespace

AckedBefore AckedAtStart(const Services& p, int64_t src, int64_t dst) {
  if (p.acked == nullptr) return {};
  return {p.acked->Get(src), p.acked->Get(dst)};
}

errors::Error Acknowledged(const context::Context& ctx, const Services& p, int64_t src, int64_t dst, int64_t amount,
                           const MovedRows& rows, const AckedBefore& before) {
  Note(ctx, p, src, dst, amount, rows, false);
  if (p.acked == nullptr) return {};
  p.acked->Record(src, rows.srcVersion, rows.srcBalance, p.node);
  p.acked->Record(dst, rows.dstVersion, rows.dstBalance, p.node);
  p.acked->CountCommitted();
  // The rows as the transfer's locking reads found them: one version and the amount back.
  std::vector<LostCommit> found;
  const uint64_t tag = RoundTag(ctx);
  Judge(src, rows.srcVersion - 1, rows.srcBalance + amount, before.src, tag, found);
  Judge(dst, rows.dstVersion - 1, rows.dstBalance - amount, before.dst, tag, found);
  if (found.empty()) return {};
  return NewLostCommits({.found = std::move(found), .byTransfer = true});
}

void InDoubt(const context::Context& ctx, const Services& p, int64_t src, int64_t dst, int64_t amount,
             const MovedRows& rows) {
  Note(ctx, p, src, dst, amount, rows, true);
  if (p.acked != nullptr) p.acked->CountInDoubt();
}

}  // namespace transfer
