// Recognises server errors by their MySQL error number anywhere in a chain of wrapped causes.
// Pure; thread-safe.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "pkg/errors/errors.h"

namespace transfer {

inline constexpr uint16_t kErrSnapshotTooOld = 5013;
inline constexpr uint16_t kErrDeadlock = 1213;
inline constexpr uint16_t kErrXARBDeadlock = 1614;
// XAER_NOTA: also the answer for a listed branch that is still attached to a session.
inline constexpr uint16_t kErrXANota = 1397;

// True when the first server error in the chain of `err` has one of `codes`. A server error
// wrapped deeper inside that first one is not examined; text that merely mentions a number is not
// a server error.
bool isMySQLError(const errors::Error& err, std::initializer_list<uint16_t> codes);

}  // namespace transfer
