// Quoting of texts the way the flag listing shows string defaults: in double quotes, with quote,
// backslash and unprintable characters written as escapes, so that a default holding blanks,
// control characters or broken UTF-8 is still readable on one line.
//
// Pure functions; safe to call from any thread.
#pragma once

#include <string>
#include <string_view>

namespace flag {

// `s` in double quotes. Escapes: \" and \\; \a \b \f \n \r \t \v; other ASCII controls and DEL as
// \xNN; each byte of invalid UTF-8 as \xNN; non-ASCII code points that are not printable (C1
// controls, non-ASCII spaces, format characters, private use, noncharacters) as \uNNNN or
// \UNNNNNNNN. Other valid UTF-8 is kept as it is.
std::string Quote(std::string_view s);

}  // namespace flag
