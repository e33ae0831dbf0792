#include "pkg/transfer/core/rand.h"

#include <atomic>
#include <random>

namespace transfer {

namespace {

// SplitMix64's finaliser: neighbouring inputs give unrelated outputs.
uint64_t Mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// A thread that draws before anyone seeds it: seed 1, as the driver always had, told apart by the
// order threads first draw in.
uint64_t UnseededThread() {
  static std::atomic<uint64_t> threads{0};
  return WorkerSeed(1, "", threads.fetch_add(1, std::memory_order_relaxed));
}

struct ThreadGenerators {
  ThreadGenerators() : ThreadGenerators(UnseededThread()) {}
  explicit ThreadGenerators(uint64_t seed) : workload(seed), jitter(Mix(seed ^ 0x6a09e667f3bcc909ULL)) {}
  Rand workload;
  Rand jitter;
};

ThreadGenerators& This() {
  thread_local ThreadGenerators generators;
  return generators;
}

uint64_t Rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

}  // namespace

Xoshiro256::Xoshiro256(uint64_t seed) {
  // SplitMix64's first four outputs: four distinct words, so never the all-zero state.
  for (uint64_t i = 0; i < 4; i++) s_[i] = Mix(seed + i * 0x9e3779b97f4a7c15ULL);
}

Xoshiro256::result_type Xoshiro256::operator()() {
  const uint64_t result = Rotl(s_[1] * 5, 7) * 9;
  const uint64_t t = s_[1] << 17;
  s_[2] ^= s_[0];
  s_[3] ^= s_[1];
  s_[1] ^= s_[2];
  s_[0] ^= s_[3];
  s_[2] ^= t;
  s_[3] = Rotl(s_[3], 45);
  return result;
}

int64_t Rand::Intn(int64_t n) {
  if (n <= 0) return 0;
  std::uniform_int_distribution<int64_t> dist(0, n - 1);
  return dist(gen_);
}

std::pair<int64_t, int64_t> Rand::Two(int64_t upperbound) {
  const int64_t a1 = Intn(upperbound);
  if (upperbound < 2) return {a1, a1};
  int64_t a2 = Intn(upperbound);
  while (a2 == a1) a2 = Intn(upperbound);
  return {a1, a2};
}

uint64_t WorkerSeed(int64_t seed, std::string_view plugin, uint64_t instance) {
  uint64_t h = Mix(static_cast<uint64_t>(seed));
  for (const char c : plugin) h = Mix(h ^ static_cast<unsigned char>(c));
  // The name's length too: "ab" + instance 1 must not meet "a" + something.
  h = Mix(h ^ plugin.size());
  return Mix(h ^ instance);
}

int64_t EntropySeed() {
  std::random_device device;
  const uint64_t high = device();
  const uint64_t low = device();
  return static_cast<int64_t>(((high << 32) | (low & 0xffffffffULL)) >> 1);
}

void SeedThisThread(uint64_t seed) { This() = ThreadGenerators(seed); }

int64_t RandIntn(int64_t n) { return This().workload.Intn(n); }

std::pair<int64_t, int64_t> Rand2(int64_t upperbound) { return This().workload.Two(upperbound); }

int64_t JitterIntn(int64_t n) { return This().jitter.Intn(n); }

}  // namespace transfer
