// Timestamps in the driver's form (milliseconds since the epoch above bit 22, a logical counter
// in the low 22 bits) and the server's hybrid clock over them.
//
// HybridClock is safe for concurrent use; the free functions are pure.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dbsim {

inline constexpr int kLogicalBits = 22;

int64_t PhysicalNow();  // the wall clock in timestamp form, logical part 0
inline int64_t FromMillis(int64_t ms) { return ms << kLogicalBits; }
inline int64_t ToMillis(int64_t ts) { return ts >> kLogicalBits; }

// The last timestamp of the second named by "YYYY-MM-DD HH:MM:SS" in the machine's local time;
// nullopt when the text is not such a moment.
std::optional<int64_t> FlashbackMoment(std::string_view local_time);

// Formats epoch seconds as local "YYYY-MM-DD HH:MM:SS" (the TIMESTAMP column's text).
std::string LocalTimeText(int64_t epoch_seconds);

// Every timestamp the server sees pushes it forward; it never goes back.
class HybridClock {
 public:
  // Moves the clock to at least `ts`.
  void Observe(int64_t ts);
  // The current time: at least the wall clock and every timestamp observed; does not advance.
  int64_t Now();
  // A fresh timestamp strictly above every earlier value of Now() and Next().
  int64_t Next();

 private:
  std::atomic<int64_t> last_{0};
};

}  // namespace dbsim
