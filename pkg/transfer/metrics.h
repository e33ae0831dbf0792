// Round counters per plugin name. Register runs before the workers start and is the only writer of
// the map; afterwards Record (many workers) and CopyAndReset (the reporter) touch only the atomic
// counters, so neither takes a lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

namespace transfer {

class Metrics {
 public:
  using Counter = std::atomic<uint64_t>;

  // A new counter at 0 for `key`; a second registration replaces it (before Run only).
  void Register(const std::string& key);
  // Adds 1 to the counter of a registered key; an unregistered key is ignored.
  void Record(std::string_view key);
  // The counter of a registered key, or nullptr; stable until the key is registered again.
  Counter* Find(std::string_view key);
  // Exchanges every counter with 0 and returns what they held, by name.
  std::map<std::string, uint64_t> CopyAndReset();

 private:
  struct Hash : std::hash<std::string_view> {
    using is_transparent = void;
  };
  std::unordered_map<std::string, std::unique_ptr<Counter>, Hash, std::equal_to<>> data_;
};

}  // namespace transfer
