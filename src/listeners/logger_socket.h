// The agent core's logger socket as the text output of a logger.
//
// One connection carries the lines at a time. AttachLoggerSocket hands the
// logger a buffered writer on a new connection and then lets the previous
// connection go: what its writer still holds is sent unless its peer has
// stopped reading (the wait for that is bounded), and the connection is
// closed, so reloads leave no descriptors behind. Lines the socket no longer
// takes because its peer went away go to the logger's own file.
//
// Both functions are safe from any thread and serialised by one lock.
#pragma once

#include "common/logger/log.h"
#include "common/namedpipes/namedpipes.h"
#include "common/runtime/error.h"

namespace fenwary::listeners {

// Called right after the logger's Update: its writer then (the configured
// log file) becomes the fallback of the new connection's writer.
void AttachLoggerSocket(const logger::LogPtr& log, namedpipes::ConnPtr conn);

// Sends what the current connection's writer holds (bounded as above) and
// closes the connection; later lines go to the logger's own file. The
// connection's close error, if any.
Error CloseLoggerSocket();

}  // namespace fenwary::listeners
