/*
 * Handles the shutdown command: Handle cancels the main token and replies, and PostRouteHook ends
 * the process once that reply has gone out.
 */
#include "src/listeners/shutdown.h"

#include "src/app/app.h"
#include "src/listeners/process_exit.h"
#include "src/listeners/response.h"

namespace fenwary::listeners {

Result<protocol::ResponsePtr> Shutdown::Handle(protocol::Request&) {
  logger->Info(app::ServiceName, "Received shutdown call, waiting for graceful shutdown");
  if (wg != nullptr) wg->Add(1);
  // The counter stays raised while Handle runs and this guard's destructor lowers it again, even
  // if stop throws.
  struct Release {
    WaitGroup* held;
    ~Release() {
      if (held != nullptr) held->Done();
    }
  } release{wg.get()};
  if (stop) stop();
  return CreateResponseBody("STOP NOW", "", "", 200, "");
}

Error Shutdown::PostRouteHook(const protocol::Request&, const protocol::Response&) {
  Exit(0);
  return {};
}

}  // namespace fenwary::listeners
