// The logger carried in a context, so that every function that logs writes with the fields of the
// worker that called it ("plugin", "trace_id"). Only WithLogger can store one: its key is private
// to this unit. Both functions are thread-safe, like the Context and Logger they take.
#pragma once

#include "pkg/context/context.h"
#include "pkg/log/log.h"

namespace logutils {

// A child of `ctx` that carries `logger`; cancellation of `ctx` passes through unchanged.
context::Context WithLogger(const context::Context& ctx, logging::Logger logger);

// The logger carried by `ctx` or its nearest ancestor, else the discarding default.
logging::Logger FromContext(const context::Context& ctx);

}  // namespace logutils
