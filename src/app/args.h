// Taking the argument vector at start-up: the five positional arguments the
// agent core passes (configuration file, log file, agent-to-plugin socket,
// plugin-to-agent socket, logger socket).
//
// Runs once on the main thread before any other thread reads the settings.
#pragma once

#include <string>
#include <vector>

#include "common/clar/clar.h"

namespace fenwary::app {

// With more than five entries (program path included) the five settings are
// taken from entries 1..5; then `rec` is set up with the configuration path
// from entry 1 and the log path from entry 2 when present and not empty.
void ApplyArgs(const std::vector<std::string>& args, clar::ServiceInit& rec);

}  // namespace fenwary::app
