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

errors::Error Tx::Check() const {
  if (!lease_) return ErrTxDone();
  if (!lease_->conn()) return ErrConnDone();
  return {};
}

errors::Error Tx::End(std::string_view statement) {
  if (auto err = Check()) return err;
  auto lease = std::move(lease_);
  auto r = lease->conn()->ExecArgs(ctx_, statement, {});
  if (!r) lease->Failed(r.error());
  return r ? errors::Error() : r.error();
}

errors::Error Tx::Commit() { return End("COMMIT"); }
errors::Error Tx::Rollback() { return End("ROLLBACK"); }

errors::Result<ExecResult> Tx::ExecArgs(const context::Context& ctx, std::string_view query,
                                        std::span<const Arg> args) {
  if (auto err = Check()) return errors::Fail(err);
  auto r = lease_->conn()->ExecArgs(ctx, query, args);
  if (!r) lease_->Failed(r.error());
  return r;
}

errors::Result<Rows> Tx::QueryArgs(const context::Context& ctx, std::string_view query,
                                   std::span<const Arg> args) {
  if (auto err = Check()) return errors::Fail(err);
  auto r = lease_->conn()->QueryArgs(ctx, query, args);
  if (!r) lease_->Failed(r.error());
  return r;
}

errors::Error Tx::StreamArgs(const context::Context& ctx, std::string_view query, std::span<const Arg> args,
                             const RowVisitor& visit) {
  if (auto err = Check()) return err;
  errors::Error err = lease_->conn()->StreamArgs(ctx, query, args, visit);
  lease_->Failed(err);
  return err;
}

}  // namespace mysql
