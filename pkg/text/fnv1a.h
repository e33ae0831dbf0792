// The 64-bit FNV-1a hash of a text: short, stable names made from longer ones (a lock name from a
// bank's tables, a machine's part of a trace id). Not for anything an adversary chooses. Pure.
#pragma once

#include <cstdint>
#include <string_view>

namespace text {

constexpr uint64_t Fnv1a(std::string_view s) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

}  // namespace text
