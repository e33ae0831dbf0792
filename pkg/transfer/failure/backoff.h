// The pause after a failed round: 10 ms, doubled after each failure up to 1 s, back to 10 ms after
// a success. A failing round never spins, and a server that comes back is tried again within a
// second. One per worker; not thread-safe.
#pragma once

#include <chrono>

namespace transfer {

class Backoff {
 public:
  static constexpr std::chrono::milliseconds kFirst{10};
  static constexpr std::chrono::milliseconds kMax{1000};

  // The nominal pause for this failure; the next one is twice as long, up to kMax.
  std::chrono::milliseconds Next();
  void Reset() { next_ = kFirst; }

  // A pause drawn between half and all of `nominal`, so that workers that failed together do not
  // all come back at the same moment. Drawn from the calling thread's jitter generator (rand.h).
  static std::chrono::milliseconds Jitter(std::chrono::milliseconds nominal);

 private:
  std::chrono::milliseconds next_ = kFirst;
};

}  // namespace transfer
