#include "pkg/transfer/core/rand.h"

#include <mutex>
#include <random>
#include <utility>

namespace transfer {

namespace {
std::mutex mu;
std::mt19937_64 generator(1);
}  // namespace

int64_t RandIntn(int64_t n) {
  if (n <= 0) return 0;
  std::uniform_int_distribution<int64_t> dist(0, n - 1);
  std::lock_guard lk(mu);
  return dist(generator);
}

std::pair<int64_t, int64_t> rand2(int64_t upperbound) {
  int64_t a1 = RandIntn(upperbound);
  if (upperbound < 2) return {a1, a1};
  int64_t a2 = RandIntn(upperbound);
  while (a2 == a1) a2 = RandIntn(upperbound);
  return {a1, a2};
}

}  // namespace transfer
