// Transaction identifiers for replies to the agent core.
#pragma once

#include <string>

#include "common/runtime/error.h"

namespace fenwary::model {

// A random version-4 UUID in its 36-character text form (lower-case hex in
// groups of 8-4-4-4-12), from the system's cryptographic random source; an
// error when that source fails.
Result<std::string> NewTransactionID();

}  // namespace fenwary::model
