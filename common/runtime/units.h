// Size units used for settings and reports.
#pragma once

#include <cstdint>

namespace fenwary {

inline constexpr int64_t kMiB = 1048576;

}  // namespace fenwary
