// The classes a failed round falls in (failure.h decides which), named once for every report that
// counts them. Plain values; thread-safe.
#pragma once

#include <cstddef>
#include <string_view>

namespace transfer {

enum class FailureClass {
  kInconsistency,  // what the checks report; always ends the run
  kAborted,        // the server rolled the transaction back; nothing of it applies
  kUnavailable,    // no session could be opened or kept, before any commit was sent
  kIndeterminate,  // a commit was sent and its outcome is unknown
  kError,          // none of these: a statement refused for good, a fault of the driver
};
inline constexpr size_t kFailureClasses = 5;

// "inconsistency", "aborted", "unavailable", "indeterminate", "error".
std::string_view ClassName(FailureClass c);

}  // namespace transfer
