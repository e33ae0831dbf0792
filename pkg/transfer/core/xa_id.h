// The ids of the XA branches this driver opens: global id "XID_<start timestamp>", branch
// qualifier "<branch number>", both in decimal, and the server's default format id 1. The
// transaction wrappers name their branches with XaIdLiteral and recovery recognises them with
// ParseDriverXaId, so that recovery never ends a branch of another application.
//
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace transfer {

// The format id the server gives a branch whose XA statements name none, as the driver's do.
inline constexpr int64_t kDriverXaFormatID = 1;

struct DriverXaId {
  int64_t startTs = 0;
  int64_t branch = 0;
};

std::string XaGtrid(int64_t startTs);
std::string XaBqual(int64_t branch);
// "'XID_<startTs>','<branch>'": the branch as the XA statements name it.
std::string XaIdLiteral(int64_t startTs, int64_t branch);

// The driver's branch that these parts name, or nullopt when no branch of this driver is named
// so (only the exact texts XaGtrid and XaBqual make count: no sign, no leading zero).
std::optional<DriverXaId> ParseDriverXaId(int64_t formatID, std::string_view gtrid, std::string_view bqual);

}  // namespace transfer
