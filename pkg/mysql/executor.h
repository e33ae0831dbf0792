// What everything that runs statements offers: a pool, a dedicated connection, a transaction.
// Implementations provide ExecArgs and QueryArgs, and StreamArgs where rows can be read as they
// arrive; the templates below only gather the arguments.
//
// Whether an Executor may be used from several threads at once is up to the implementation: a
// Pool may, a connection or a transaction may not.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <utility>

#include "pkg/context/context.h"
#include "pkg/errors/errors.h"
#include "pkg/mysql/arg.h"
#include "pkg/mysql/rows.h"

namespace mysql {

struct ExecResult {
  uint64_t affected = 0;
  uint64_t lastInsertId = 0;
};

class Executor {
 public:
  virtual ~Executor() = default;

  // Runs a statement whose rows, if any, are not wanted.
  virtual errors::Result<ExecResult> ExecArgs(const context::Context& ctx, std::string_view query,
                                              std::span<const Arg> args) = 0;
  // Runs a statement and returns its rows.
  virtual errors::Result<Rows> QueryArgs(const context::Context& ctx, std::string_view query,
                                         std::span<const Arg> args) = 0;

  // Runs a statement and hands its rows to `visit` as they arrive from the server, so that a large
  // result is never held whole in memory. The rows live only for the call. The statement's own
  // failure comes back from here; a failure while the rows arrive comes out of the rows' Err(),
  // inside `visit`, whose error is returned as it is. The default reads the whole result first.
  using RowVisitor = std::function<errors::Error(Rows&)>;
  virtual errors::Error StreamArgs(const context::Context& ctx, std::string_view query,
                                   std::span<const Arg> args, const RowVisitor& visit) {
    auto rows = QueryArgs(ctx, query, args);
    if (!rows) return rows.error();
    return visit(*rows);
  }
  errors::Error Stream(const context::Context& ctx, std::string_view query, const RowVisitor& visit) {
    return StreamArgs(ctx, query, {}, visit);
  }

  // g++ 12 under -fsanitize=address follows the text branch of arguments that only hold integers
  // and warns that it may be uninitialized.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
  template <class... A>
  errors::Result<ExecResult> Exec(const context::Context& ctx, std::string_view query, A&&... args) {
    const std::array<Arg, sizeof...(A)> a{Arg(std::forward<A>(args))...};
    return ExecArgs(ctx, query, a);
  }
  template <class... A>
  errors::Result<Rows> Query(const context::Context& ctx, std::string_view query, A&&... args) {
    const std::array<Arg, sizeof...(A)> a{Arg(std::forward<A>(args))...};
    return QueryArgs(ctx, query, a);
  }
  // The first row; its Scan reports the statement's error or ErrNoRows().
  template <class... A>
  Row QueryRow(const context::Context& ctx, std::string_view query, A&&... args) {
    const std::array<Arg, sizeof...(A)> a{Arg(std::forward<A>(args))...};
    return Row(QueryArgs(ctx, query, a));
  }
#pragma GCC diagnostic pop
};

}  // namespace mysql
