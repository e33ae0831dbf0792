#include "pkg/transfer/txn/transfer_plugins.h"

#include <utility>

#include "pkg/transfer/core/rand.h"
#include "pkg/transfer/txn/transfer.h"

namespace transfer {

namespace {

// Two distinct ids need two accounts; with fewer, rand2 would hand back one id twice.
errors::Result<std::pair<int64_t, int64_t>> drawPair(const Config& conf) {
  if (conf.row_count < 2) {
    return errors::Fail(errors::Errorf("transfer needs at least 2 accounts, row_count is {}", conf.row_count));
  }
  return rand2(conf.row_count);
}

}  // namespace

errors::Error TransferBasicRound(const Services& s, const context::Context& ctx, const std::string&) {
  auto ids = drawPair(*s.conf);
  if (!ids) return ids.error();
  return transferXA(ctx, s, ids->first, ids->second, 1, false);
}

errors::Error TransferOnePhaseRound(const Services& s, const context::Context& ctx, const std::string&) {
  auto ids = drawPair(*s.conf);
  if (!ids) return ids.error();
  return transferXA(ctx, s, ids->first, ids->second, 1, true);
}

errors::Error TransferTwoXARound(const Services& s, const context::Context& ctx, const std::string&) {
  auto ids = drawPair(*s.conf);
  if (!ids) return ids.error();
  return transferTwoXA(ctx, s, ids->first, ids->second, 1);
}

errors::Error TransferSimpleRound(const Services& s, const context::Context& ctx, const std::string&) {
  auto ids = drawPair(*s.conf);
  if (!ids) return ids.error();
  return transferSimple(ctx, s, ids->first, ids->second, 1);
}

}  // namespace transfer
