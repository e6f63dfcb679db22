// The statistics and purge commands, as the request loop builds them.
//
// Each returns a new handler per request, or null while that command is not
// part of the build (the loop then treats its path as having no handler).
#pragma once

#include "src/model/handler.h"

namespace fenwary::listeners {

model::HandlerPtr StatisticsHandler();
model::HandlerPtr PurgingHandler();

}  // namespace fenwary::listeners
