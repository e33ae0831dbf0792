// The process-wide timestamp source. Every snapshot, prepare, commit and heartbeat timestamp the
// driver sends comes from here, so that all of them fall on one line: milliseconds since the Unix
// epoch from bit 22 up, a logical part below, issued in steps of 64.
//
// Thread safety: Next() and Start() may be called from any number of threads at once; Next() takes
// no lock of its own and allocates nothing.
#pragma once

#include <cstdint>
#include <memory>

#include "pkg/transfer/core/clock.h"

namespace transfer {

// The distance between two timestamps the source issues.
inline constexpr int64_t kTsStep = 64;
// Where the physical milliseconds start inside a timestamp.
inline constexpr int kPhysicalShift = 22;

class TSO {
 public:
  virtual ~TSO() = default;
  // A new timestamp, greater than every value this source returned before, to any thread.
  virtual int64_t Next() = 0;
  // The physical time of construction, in timestamp form: the oldest snapshot worth asking for
  // when nothing better is known.
  virtual int64_t Start() const = 0;
};

// The source on `clock`'s wall time (the run's clock; a test's holds time still or steps it back);
// one per process.
std::shared_ptr<TSO> NewTSO(std::shared_ptr<const Clock> clock = RealClock());

// The next value above `old` in the source's step: where a commit timestamp must lie just above a
// timestamp the server returned. `old` must leave room for the step (any real timestamp does).
constexpr int64_t IncTs(int64_t old) { return old + kTsStep; }

}  // namespace transfer
