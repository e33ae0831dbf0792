// Names for transfers that a failed check can print: a tag of 64 bits, the worker's number in the
// run (16 bits) and its round (48 bits), kept by the source of truth and the journal beside each
// move, and turned back into "<trace id>/<round>" (the trace id every log line of the worker
// carries) when the check's report is explained.
//
// The runner registers each worker's trace id before Run's workers start and sets the worker's
// current tag before each round; TraceBook::Name may be called from any thread afterwards.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/context/context.h"

namespace transfer {

class TraceBook {
 public:
  // The worker's number, from 1; 0 once 16 bits are used up (its transfers then go unnamed).
  uint16_t Add(std::string traceId);
  static uint64_t Tag(uint16_t worker, uint64_t round) {
    return worker == 0 ? 0 : (uint64_t{worker} << 48) | (round & ((uint64_t{1} << 48) - 1));
  }
  // "<trace id>/<round>"; "transfer <tag>" for a tag of no worker; "" for 0.
  std::string Name(uint64_t tag) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> traceIds_;
};

// A child of `ctx` whose RoundTag reads `current` (nullptr: no tag).
context::Context WithRoundTag(const context::Context& ctx, const std::atomic<uint64_t>* current);
// The tag of the round whose context this is; 0 when none.
uint64_t RoundTag(const context::Context& ctx);

}  // namespace transfer
