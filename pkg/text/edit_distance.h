// The edit distance between two short names, for pointing at the known name a typo was meant to
// be (configuration keys, DSN parameters). Pure; thread-safe.
#pragma once

#include <cstddef>
#include <string_view>

namespace text {

// Levenshtein distance, ASCII letters compared without regard to case.
size_t EditDistanceIgnoringCase(std::string_view a, std::string_view b);

}  // namespace text
