#include "pkg/transfer/txn/transfer_start.h"

namespace transfer {

errors::Result<mysql::PooledConn> TransferSession(const context::Context& ctx, const Services& p) {
  auto conn = p.connector->Get(ctx);
  if (!conn) return errors::Fail(errors::Wrap(conn.error(), "new connection failed"));
  return conn;
}

errors::Result<TransferStart> StartTransfer(const context::Context& ctx, const Services& p, int64_t src,
                                            int64_t dst) {
  const AckedBefore before = AckedAtStart(p, src, dst);
  auto conn = TransferSession(ctx, p);
  if (!conn) return errors::Fail(conn.error());
  return TransferStart{before, std::move(*conn)};
}

}  // namespace transfer
