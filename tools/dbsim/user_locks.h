// User locks, as GET_LOCK, IS_USED_LOCK and RELEASE_LOCK take them: a name held by one session at a
// time, released by its session or with it. Each served port keeps its own, as each node of a
// cluster does. Never waits: a lock held elsewhere is refused at once, whatever timeout was asked.
//
// Thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace dbsim {

class UserLocks {
 public:
  // 1 when `session` now holds `name` (once more, if it held it already), 0 when another session does.
  int Get(std::string_view name, uint64_t session);
  // The session that holds `name`, if any.
  std::optional<uint64_t> Holder(std::string_view name) const;
  // 1 when `session` held `name` and has let it go once, 0 when another session holds it, nullopt
  // when nobody does.
  std::optional<int> Release(std::string_view name, uint64_t session);
  // Every lock of `session`: it ended or was reset.
  void ReleaseAll(uint64_t session);

 private:
  struct Held {
    uint64_t session = 0;
    int count = 0;
  };
  mutable std::mutex mu_;
  std::map<std::string, Held> held_;  // by name in lower case: the servers compare names so
};

}  // namespace dbsim
