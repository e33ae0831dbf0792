#include "pkg/mysql/tx.h"

#include "pkg/mysql/errors.h"

namespace mysql {

Tx& Tx::operator=(Tx&& o) noexcept {
  if (this != &o) {
    if (lease_) (void)Rollback();
    lease_ = std::move(o.lease_);
    ctx_ = std::move(o.ctx_);
  }
  return *this;
}

Tx::~Tx() {
  if (lease_) (void)Rollback();
}

errors::Error Tx::Unusable() const {
  if (!lease_) return ErrTxDone();
  if (!lease_->conn()) return ErrConnDone();
  return {};
}

errors::Error Tx::End(std::string_view statement) {
  if (auto err = Unusable()) return err;
  auto lease = std::move(lease_);
  auto r = lease->Seen(lease->conn()->ExecArgs(ctx_, statement, {}));
  return r ? errors::Error() : r.error();
}

errors::Error Tx::Commit() { return End("COMMIT"); }
errors::Error Tx::Rollback() { return End("ROLLBACK"); }

}  // namespace mysql
