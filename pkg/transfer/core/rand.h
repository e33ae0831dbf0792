// The one process-wide pseudo-random generator: seeded with 1 at every start and never reseeded,
// so that a run's sequence of draws is the same from start to start (apart from thread timing).
// Thread-safe: every draw takes one short lock.
#pragma once

#include <cstdint>
#include <utility>

namespace transfer {

// A uniform integer in [0, n); n must be positive (0 is returned otherwise).
int64_t RandIntn(int64_t n);

// Two distinct uniform ids in [0, upperbound): the second is drawn again until it differs from
// the first. upperbound must be at least 2 (the configuration check refuses smaller counts).
std::pair<int64_t, int64_t> rand2(int64_t upperbound);

}  // namespace transfer
