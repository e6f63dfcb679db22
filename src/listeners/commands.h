// The statistics and purge commands, as the request loop builds them.
//
// Each returns a new handler per request.
#pragma once

#include "src/model/handler.h"

namespace fenwary::listeners {

model::HandlerPtr StatisticsHandler();
model::HandlerPtr PurgingHandler();

}  // namespace fenwary::listeners
