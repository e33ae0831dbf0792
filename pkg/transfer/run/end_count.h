// The count at the end of a run: a transfer adds one to the version of each of its two accounts, so
// the sum of the versions the tables hold, less the sum start-up read, is twice the transfers they
// hold since. Other writers only add to it; so fewer transfers held than acknowledged means the
// server lost acknowledged commits, whatever else ran beside (a crash that lost the last commits, a
// failover to a replica that had not received them). Transfers whose commit's outcome is unknown
// (a lost answer, a commit the stop cut short) may be held or not: they widen the margin, and the
// figures say how many there were.
//
// A run that acknowledged transfers passes only once they are counted: the count is tried again,
// with the rounds' backoff, until a node answers or its patience runs out.
//
// Runs once on the main thread after the workers have stopped.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pkg/context/context.h"
#include "pkg/errors/errors.h"
#include "pkg/transfer/run/assembly.h"

namespace transfer {

// The sum of every account's version on the node of `services` (of its share's accounts, with a
// share of the bank: the other shares' transfers are theirs to count), or the read's error.
errors::Result<int64_t> SumOfVersions(const context::Context& ctx, const Services& services);

struct EndCount {
  uint64_t acknowledged = 0, inDoubt = 0;
  // Versions that lost updates overwrote, as the transfers found them (acked.h): each leaves one
  // account a version short, which the count sees as half a missing transfer.
  uint64_t lostUpdates = 0;
  // The transfers the tables hold since start-up, on the node that holds the most, and the versions
  // they added (twice the transfers, less a lost update's); empty when no node answered.
  std::optional<int64_t> held;
  std::optional<int64_t> versions;
  // The nodes that did not answer, each with its last error: "127.0.0.1:3306: <error>".
  std::vector<std::string> unanswered;
  errors::Error last;  // the last error of a node that did not answer
  std::chrono::nanoseconds waited{0};

  bool Made() const { return held.has_value(); }
  // Acknowledged transfers the tables do not hold; 0 when none is missing or nothing was counted.
  int64_t Missing() const;
  // The versions short of what the acknowledged transfers left that the lost updates found do not
  // explain: those of lost commits; 0 when none or nothing was counted.
  int64_t VersionsLost() const;
};

// Reads the sum on every node until each has answered once, or until `patience` has passed (a
// second look at the nodes that did not answer comes only while what was read leaves transfers
// missing: a node that lags holds less, and the highest counts). A context that ends stops it.
// Nothing acknowledged: nothing is read.
EndCount CountHeld(const context::Context& ctx, const RunAssembly& run, std::chrono::nanoseconds patience);

// The count's verdict: NewMissingTransfers when acknowledged transfers are missing (beyond the
// versions the lost updates found overwrote, which are reported where they were found); an unavailable
// failure naming the nodes when transfers were acknowledged and none could be counted; else empty.
errors::Error JudgeCount(const EndCount& count);

// One line for a diagnosis: what the count found ("at least 2956 acknowledged transfers are
// missing ..." or "the tables hold every acknowledged transfer ..."), or why it was not made.
std::string DescribeCount(const EndCount& count);

}  // namespace transfer
