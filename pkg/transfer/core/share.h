// A share of the bank, for several driver processes on one bank: process i of n moves money only
// among the accounts whose id mod n is i, so that each share's total stays whole on its own and
// every process proves its own transfers (its source of truth, its record of acknowledged commits,
// its journal and its count at the end), while its checks still read every account and hold the
// bank's total, which every share keeps whole. A fixed split of the ids keeps each share whole
// whatever the table layout.
//
// Pure values and functions; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"

namespace transfer {

// The most processes one bank is split among: every share's lock is looked at by each start.
inline constexpr int64_t kMaxShares = 64;

struct Share {
  int64_t index = 0;
  int64_t count = 0;  // 0: no share, the whole bank

  bool Whole() const { return count == 0; }
  bool Holds(int64_t id) const { return count == 0 || (id >= 0 && id % count == index); }
  // How many of the ids 0 .. rowCount - 1 are this share's.
  int64_t Accounts(int64_t rowCount) const;
  // The k-th account of the share (k from 0 to Accounts() - 1).
  int64_t Id(int64_t k) const { return count == 0 ? k : index + k * count; }
  // "i/n", as the key is written; empty for the whole bank.
  std::string Text() const;

  bool operator==(const Share&) const = default;
};

// "i/n" with 0 <= i < n <= kMaxShares, in decimal; empty is the whole bank. Anything else is an
// error saying what is wrong, quoting the text only when it is short and plain (it may be a DSN
// given in the wrong place).
errors::Result<Share> ParseShare(std::string_view text);

}  // namespace transfer
