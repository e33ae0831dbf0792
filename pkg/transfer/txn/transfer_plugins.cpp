#include "pkg/transfer/txn/transfer_plugins.h"

#include <utility>

#include "pkg/transfer/core/rand.h"
#include "pkg/transfer/txn/transfer.h"
#include "pkg/transfer/txn/transfer_optimistic.h"

namespace transfer {

// Two distinct ids need two accounts; with fewer, Rand2 would hand back one id twice.
errors::Result<Move> DrawMove(const Config& conf) {
  if (conf.row_count < 2) {
    return errors::Fail(errors::Errorf("transfer needs at least 2 accounts, row_count is {}", conf.row_count));
  }
  const auto [src, dst] = Rand2(conf.row_count);
  return Move{src, dst, 1};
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
