#include "pkg/mysql/conn.h"

#include "pkg/mysql/errors.h"

namespace mysql {

std::vector<Reply> Conn::BatchArgs(const context::Context& ctx, std::span<const Statement> batch) {
  std::vector<Reply> replies(batch.size());
  bool failed = false;
  for (size_t i = 0; i < batch.size(); ++i) {
    if (failed) {
      replies[i].err = ErrNotRun();
      continue;
    }
    const Statement& st = batch[i];
    if (st.wantRows) {
      auto rows = QueryArgs(ctx, st.query, st.args);
      if (rows) replies[i].rows = std::move(*rows);
      else replies[i].err = rows.error();
    } else {
      auto exec = ExecArgs(ctx, st.query, st.args);
      if (exec) replies[i].exec = *exec;
      else replies[i].err = exec.error();
    }
    failed = static_cast<bool>(replies[i].err);
  }
  return replies;
}

}  // namespace mysql
