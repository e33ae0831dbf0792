// The prepared XA branches a server lists in "XA RECOVER", split into this driver's own (xa_id.h)
// and every other application's. Recovery at start-up and the settling of a branch whose answer
// was lost both read it. Thread-safe: runs on the caller's session.
#pragma once

#include <string>
#include <vector>

#include "pkg/context/context.h"
#include "pkg/errors/errors.h"
#include "pkg/mysql/executor.h"
#include "pkg/transfer/txn/xa_id.h"

namespace transfer {

// A prepared branch as XA RECOVER lists it.
struct ListedBranch {
  int64_t formatID = 0;
  std::string gtrid, bqual;
  // "<gtrid>,<bqual>,<formatID>" in literals that XA COMMIT and XA ROLLBACK take, whatever the
  // session's sql_mode.
  std::string Literal() const;
};

struct XaListing {
  std::vector<DriverXaId> own;
  // Each as "<gtrid>,<bqual>,<formatID>" in literals that "XA COMMIT" and "XA ROLLBACK" take,
  // whatever the session's sql_mode; a row whose lengths do not fit its data as it came.
  std::vector<std::string> foreign;
  // Every branch listed whose lengths fit its data, own and foreign, in the server's order.
  std::vector<ListedBranch> listed;

  bool Lists(const DriverXaId& id) const;
};

// In the error of ListXaBranches when the server refused "XA RECOVER" itself (no XA, or no right
// to list branches), as opposed to a connection that failed.
struct XARecoverRefused {};

errors::Result<XaListing> ListXaBranches(const context::Context& ctx, mysql::Executor& conn);

}  // namespace transfer
