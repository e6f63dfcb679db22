// The shutdown command: cancels the main token, replies "STOP NOW" and, once
// the reply has been sent, ends the process with status 0.
#pragma once

#include <functional>
#include <memory>

#include "common/logger/log.h"
#include "common/runtime/sync.h"
#include "src/model/config.h"
#include "src/model/handler.h"

namespace fenwary::listeners {

class Shutdown final : public model::Handler, public model::PostHandleHook {
 public:
  model::ConfigPtr cfg;
  fenwary::logger::LogPtr logger;
  std::function<void()> stop;   // cancels the main token
  std::shared_ptr<WaitGroup> wg;       // main task counter
  std::shared_ptr<WaitGroup> localwg;  // worker counter (not used here)

  Result<protocol::ResponsePtr> Handle(protocol::Request& request) override;
  // Ends the process (Exit(0)); nothing else runs after it.
  Error PostRouteHook(const protocol::Request& request, const protocol::Response& reply) override;
};

}  // namespace fenwary::listeners
