// Hides the password of a data source name wherever one is shown to a person: the flag listing's
// defaults and the configuration echo.
//
// A pure function; safe to call from any thread.
#pragma once

#include <string>
#include <string_view>

namespace transfer {

// The text that stands for a hidden password.
inline constexpr std::string_view kPasswordMask = "****";

// "<user>:<password>@<rest>" with the password replaced by kPasswordMask. The password runs from
// the first ':' to the last '@', since passwords may contain '@' and user names never contain ':'.
// A DSN with no '@', or no ':' before its last '@', has no password and comes back unchanged, and
// so does an empty password.
std::string MaskDSN(std::string_view dsn);

}  // namespace transfer
