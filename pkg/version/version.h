// The build's version string: what the build set through TRANSFER_VERSION, else "local".
// A constant for the life of the process; safe from any thread.
#pragma once

#include <string_view>

namespace version {

std::string_view V();

}  // namespace version
