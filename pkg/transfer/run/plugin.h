// The plugin interface: every workload, check and background task is one. The runner calls Round
// again and again on the instance's own worker thread; an instance is never called from two
// threads at once.
#pragma once

#include <string>
#include <string_view>

#include "pkg/context/context.h"
#include "pkg/errors/errors.h"

namespace transfer {

class Plugin {
 public:
  virtual ~Plugin() = default;
  // The same for every instance of one type; the key of its round counter and log field "plugin".
  virtual std::string_view Name() const = 0;
  // One unit of work. `ctx` carries the worker's logger; `id` is the worker's trace id.
  virtual errors::Error Round(const context::Context& ctx, const std::string& id) = 0;
  // True for the workloads that move money: their successes tell that the server is serving.
  virtual bool MovesMoney() const { return false; }
  // True for maintenance and monitoring tasks: neither moving money nor checking it.
  virtual bool Background() const { return false; }
};

}  // namespace transfer
