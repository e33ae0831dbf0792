// Chance, per thread: every thread draws from a generator of its own, so that a draw takes no lock
// (one is on every transfer's path) and a worker's draws do not depend on the other threads'.
// The runner seeds each worker's generator from the run's `seed`, the plugin's name and the
// instance's index (WorkerSeed): with the same seed, each worker draws the same accounts in the same
// order, however the threads are scheduled. A thread nobody seeds (a test, start-up) gets a
// generator of its own from a fixed seed and the order in which threads first draw.
//
// Thread safety: the free functions act on the calling thread's generator only; a Rand object is
// for one thread.
#pragma once

#include <cstdint>
#include <limits>
#include <string_view>
#include <utility>

namespace transfer {

// xoshiro256**: 32 bytes of state, where the standard's Mersenne twister takes 2.5 KB, and a
// thread of every worker holds two of them.
class Xoshiro256 {
 public:
  using result_type = uint64_t;
  explicit Xoshiro256(uint64_t seed);
  static constexpr result_type min() { return 0; }
  static constexpr result_type max() { return std::numeric_limits<result_type>::max(); }
  result_type operator()();

 private:
  uint64_t s_[4];
};

class Rand {
 public:
  explicit Rand(uint64_t seed) : gen_(seed) {}
  // A uniform integer in [0, n); n must be positive (0 is returned otherwise).
  int64_t Intn(int64_t n);
  // Two distinct uniform ids in [0, upperbound): the second is drawn again until it differs from
  // the first. With upperbound below 2, the one id twice.
  std::pair<int64_t, int64_t> Two(int64_t upperbound);

 private:
  Xoshiro256 gen_;
};

// The seed of the `instance`-th worker (from 0) of `plugin` in a run with `seed`; the same on every
// build and machine.
uint64_t WorkerSeed(int64_t seed, std::string_view plugin, uint64_t instance);

// A seed from the system's entropy, for a run that names none: runs differ unless repeated on
// purpose. Never negative, so that it reads back as the same TOML integer.
int64_t EntropySeed();

// Seeds the calling thread's generators: the one for the workload's draws, and the one the backoff
// draws its jitter from (a failure, whose timing varies, must not shift the workload's draws).
void SeedThisThread(uint64_t seed);

// A uniform integer in [0, n) from the calling thread's generator; n must be positive (0 otherwise).
int64_t RandIntn(int64_t n);

// Rand::Two on the calling thread's generator. upperbound must be at least 2 (the configuration
// check refuses smaller counts).
std::pair<int64_t, int64_t> Rand2(int64_t upperbound);

// A uniform integer in [0, n) from the calling thread's jitter generator.
int64_t JitterIntn(int64_t n);

}  // namespace transfer
