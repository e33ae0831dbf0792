// One row of an account table. Plain value, no behaviour.
#pragma once

#include <cstdint>

namespace transfer {

struct Account {
  int64_t ID = 0;
  int64_t Balance = 0;
  int64_t Version = 0;

  bool operator==(const Account&) const = default;
};

}  // namespace transfer
