/*
 * Builds a fresh statistics or purge handler for each command request.
 */
#include "src/listeners/commands.h"

#include "src/listeners/purging_handler.h"
#include "src/listeners/statistics.h"

namespace fenwary::listeners {

model::HandlerPtr StatisticsHandler() { return NewStatistics(); }

model::HandlerPtr PurgingHandler() { return NewPurging(); }

}  // namespace fenwary::listeners
