#include "pkg/transfer/txn/transfer_plugins.h"

#include <utility>

#include "pkg/transfer/core/rand.h"
#include "pkg/transfer/txn/transfer.h"
#include "pkg/transfer/txn/transfer_optimistic.h"

namespace transfer {

// Two distinct ids need two accounts; with fewer, Rand2 would hand back one id twice. A process
// with a share of the bank moves money among its share's accounts only, so that the share's total,
// and what this process records of it, is its own.
errors::Result<Move> DrawMove(const Config& conf) {
  const int64_t accounts = conf.shard.Accounts(conf.row_count);
  if (accounts < 2) {
    if (!conf.shard.Whole()) {
      return errors::Fail(errors::Errorf("transfer needs at least 2 accounts, share {} of row_count {} holds {}",
                                         conf.shard.Text(), conf.row_count, accounts));
    }
    return errors::Fail(errors::Errorf("transfer needs at least 2 accounts, row_count is {}", conf.row_count));
  }
  const auto [src, dst] = Rand2(accounts);
  return Move{conf.shard.Id(src), conf.shard.Id(dst), 1};
}

errors::Error TransferBasicRound(const Services& s, const context::Context& ctx, const std::string&) {
  auto m = DrawMove(*s.conf);
  if (!m) return m.error();
  return TransferXA(ctx, s, m->src, m->dst, m->amount, false);
}

errors::Error TransferOnePhaseRound(const Services& s, const context::Context& ctx, const std::string&) {
  auto m = DrawMove(*s.conf);
  if (!m) return m.error();
  return TransferXA(ctx, s, m->src, m->dst, m->amount, true);
}

errors::Error TransferTwoXARound(const Services& s, const context::Context& ctx, const std::string&) {
  auto m = DrawMove(*s.conf);
  if (!m) return m.error();
  return TransferTwoXA(ctx, s, m->src, m->dst, m->amount);
}

errors::Error TransferSimpleRound(const Services& s, const context::Context& ctx, const std::string&) {
  auto m = DrawMove(*s.conf);
  if (!m) return m.error();
  return TransferSimple(ctx, s, m->src, m->dst, m->amount);
}

errors::Error TransferOptimisticRound(const Services& s, const context::Context& ctx, const std::string&) {
  auto m = DrawMove(*s.conf);
  if (!m) return m.error();
  return TransferOptimistic(ctx, s, m->src, m->dst, m->amount);
}

}  // namespace transfer
