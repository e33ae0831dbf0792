// Trace ids: 20 characters of 0-9 and a-v that are unique across threads, processes and hosts and
// sort by the second they were made in. New is thread-safe (one atomic counter per process).
//
// An id encodes 12 bytes: 4 of seconds since the epoch (big-endian), 3 of a hash of the machine's
// identity, 2 of the process id and 3 of a counter that starts at a random value.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace xid {

std::string New();

using Bytes = std::array<uint8_t, 12>;

// The text of `raw` in base32hex, lower case and unpadded. The bytes are read as one big-endian
// number, so texts compare as their bytes do.
std::string Encode(const Bytes& raw);
// The bytes of an id, or nothing when `id` is not an id's text.
std::optional<Bytes> Decode(std::string_view id);

}  // namespace xid
