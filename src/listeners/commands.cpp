#include "src/listeners/commands.h"

namespace fenwary::listeners {

// Plug-in point of the statistics command: return NewStatistics();
model::HandlerPtr StatisticsHandler() { return nullptr; }

// Plug-in point of the purge command: return NewPurging();
model::HandlerPtr PurgingHandler() { return nullptr; }

}  // namespace fenwary::listeners
