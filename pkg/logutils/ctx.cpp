#include "pkg/logutils/ctx.h"

#include <memory>

namespace logutils {
namespace {

// Only its address matters.
const char kLoggerKey = 0;

}  // namespace

context::Context WithLogger(const context::Context& ctx, logging::Logger logger) {
  return context::WithValue(ctx, &kLoggerKey, std::make_shared<const logging::Logger>(std::move(logger)));
}

logging::Logger FromContext(const context::Context& ctx) {
  auto value = ctx.Value(&kLoggerKey);
  if (!value) return logging::Logger();
  return *std::static_pointer_cast<const logging::Logger>(value);
}

}  // namespace logutils
