// The two inconsistency reports that checks hand back and that callers inspect by kind:
// a read whose balances do not add up, and a read refused at a snapshot that is too old.
// Both travel as payloads of errors::Error, so errors::As finds them anywhere in a chain of causes.
#pragma once

#include <cstdint>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/transfer/account.h"

namespace transfer {

struct TotalNotMatchError {
  int64_t Ts = 0;
  std::vector<Account> Accounts;
  int64_t Sum = 0;
  int64_t Expect = 0;

  // "Inconsistency Detected!", one "id: balance" line per account, then the closing line.
  std::string Message() const;
};

struct SnapshotTooOldError {
  int64_t Ts = 0;

  std::string Message() const;  // "snapshot too old: <ts>"
};

errors::Error NewTotalNotMatchError(TotalNotMatchError e);
errors::Error NewSnapshotTooOldError(int64_t ts);

}  // namespace transfer
