// Server errors as the client sees them: a MySQL error number, a five-letter SQL state and a text.
//
// Carried as the payload of errors::Error so that engine, session and protocol code pass them as
// values. Plain data; safe to copy between threads.
#pragma once

#include <cstdint>
#include <string>

#include "pkg/errors/errors.h"

namespace dbsim {

struct SqlError {
  uint16_t code = 0;
  std::string state;
};

// The numbers this server answers with, named as MySQL names them.
namespace code {
inline constexpr uint16_t kConCount = 1040;
inline constexpr uint16_t kAccessDenied = 1045;
inline constexpr uint16_t kNoDb = 1046;
inline constexpr uint16_t kUnknownCom = 1047;
inline constexpr uint16_t kTableExists = 1050;
inline constexpr uint16_t kBadTable = 1051;
inline constexpr uint16_t kBadField = 1054;
inline constexpr uint16_t kDupKey = 1062;
inline constexpr uint16_t kParse = 1064;
inline constexpr uint16_t kNoSuchTable = 1146;
inline constexpr uint16_t kUnknownError = 1105;
inline constexpr uint16_t kUnknownSysVar = 1193;
inline constexpr uint16_t kLockWaitTimeout = 1205;
inline constexpr uint16_t kDeadlock = 1213;
inline constexpr uint16_t kWrongValue = 1231;
inline constexpr uint16_t kNotSupported = 1235;
inline constexpr uint16_t kReadOnlyServer = 1290;
inline constexpr uint16_t kXaNota = 1397;
inline constexpr uint16_t kXaInval = 1398;
inline constexpr uint16_t kXaRmfail = 1399;
inline constexpr uint16_t kXaOutside = 1400;
inline constexpr uint16_t kXaRbrollback = 1402;
inline constexpr uint16_t kTableDefChanged = 1412;
inline constexpr uint16_t kXaDupid = 1440;
inline constexpr uint16_t kXaRbdeadlock = 1614;
inline constexpr uint16_t kUnknownPartition = 1735;
inline constexpr uint16_t kReadOnlyTrx = 1792;
inline constexpr uint16_t kSnapshotTooOld = 5013;
}  // namespace code

errors::Error SqlErr(uint16_t code, std::string state, std::string message);

template <class... A>
errors::Error SqlErrf(uint16_t code, const char* state, fmt::format_string<A...> f, A&&... args) {
  return SqlErr(code, state, fmt::format(f, std::forward<A>(args)...));
}

// The SqlError of `err`, or a generic 1105 for errors that did not come from SqlErr.
SqlError SqlErrorOf(const errors::Error& err);

}  // namespace dbsim
