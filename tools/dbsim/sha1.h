// SHA-1 digest, needed only for the mysql_native_password scramble.
//
// Pure functions over byte strings; safe to call from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace dbsim {

using Sha1Digest = std::array<uint8_t, 20>;

Sha1Digest Sha1(std::string_view data);

}  // namespace dbsim
