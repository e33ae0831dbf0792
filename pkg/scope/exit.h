// Runs a function when the scope ends, on every way out: the one guard for ending a read's
// transaction, resetting a session setting or clearing a pointer, instead of a class for each.
// Used by the thread that made it; the function must not throw.
#pragma once

#include <utility>

namespace scope {

template <class F>
class [[nodiscard]] Exit {
 public:
  explicit Exit(F f) : f_(std::move(f)) {}
  ~Exit() {
    if (armed_) f_();
  }
  Exit(const Exit&) = delete;
  Exit& operator=(const Exit&) = delete;

  // The way out went well: the function does not run.
  void Release() { armed_ = false; }

 private:
  F f_;
  bool armed_ = true;
};

}  // namespace scope
