// The ids of the XA branches this driver opens, in one form that the transactions write and recovery
// recognises, so that recovery never ends a branch of another application:
//
//   global id        "XID_<start timestamp>_<process tag>", or "XID_<start timestamp>" (earlier
//                    versions, and tests, which have no tag)
//   branch qualifier "<branch number>": 0 for a one-branch transfer, 1 and 2 for the two of one
//   format id        1, the server's default, as the statements name none
//
// all in decimal without sign or leading zero, the tag eight lower-case hexadecimal digits drawn at
// random once per process: two drivers on one database never make the same id, even when they draw
// the same timestamp.
//
// Pure functions but NewXaProcessTag; thread-safe.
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
  std::string tag{};  // the process's; empty in the form without one

  bool operator==(const DriverXaId&) const = default;
};

// Eight random lower-case hexadecimal digits, from the system's entropy, not from the run's seeded
// generator: two runs with one seed must still differ.
std::string NewXaProcessTag();

std::string XaGtrid(const DriverXaId& id);
std::string XaBqual(const DriverXaId& id);
// "'XID_<startTs>[_<tag>]','<branch>'": the branch as the XA statements name it.
std::string XaIdLiteral(const DriverXaId& id);

// The server's user lock that a live process of the driver holds under its tag, so that the start
// of another process (another share of the bank, or a run on another bank of the same server)
// leaves its prepared branches to it: "transfer:xa:<tag>".
std::string XaTagLockName(std::string_view tag);

// The driver's branch that these parts name, or nullopt when no branch of this driver is named so
// (only the exact texts XaGtrid and XaBqual make count).
std::optional<DriverXaId> ParseDriverXaId(int64_t formatID, std::string_view gtrid, std::string_view bqual);

}  // namespace transfer
