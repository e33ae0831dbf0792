#include "pkg/mysql/node_choice.h"

namespace mysql {

std::optional<size_t> SequentialChoice::Choose(const std::function<Found(size_t)>& attempt) {
  const size_t from = Current();
  for (size_t step = 0; step < nodes_; step++) {
    const size_t node = (from + step) % nodes_;
    if (attempt(node) != Found::kWritable) continue;
    // Another choice may have moved on meanwhile; the latest writable node found wins either way.
    current_.store(node, std::memory_order_relaxed);
    return node;
  }
  return std::nullopt;
}

}  // namespace mysql
