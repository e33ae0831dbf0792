// Start-up refusal of configurations that the enabled plugins cannot run with, before any
// statement is sent: the error names the key. Pure.
#pragma once

#include <string_view>

#include "pkg/errors/errors.h"

namespace transfer {

struct Config;

// What every command needs (the table layout).
errors::Error ValidateLayout(const Config& conf);
// What the plugins of `run` need: two accounts to move money between, a flashback span to draw
// from, a non-negative account count to draw from.
errors::Error ValidateForRun(const Config& conf);

}  // namespace transfer
