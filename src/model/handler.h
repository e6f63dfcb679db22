// Agent command handlers: what the agent request loop runs for a request
// whose path names a command, and the reload queue they share with the
// service lifecycle.
//
// A handler object serves one request on the loop's thread.
#pragma once

#include <memory>

#include "common/protocol/protocol.h"
#include "common/runtime/error.h"
#include "common/runtime/sync.h"

namespace fenwary::model {

class Handler {
 public:
  virtual ~Handler() = default;
  // A reply, an error, both (the reply is still sent), or neither (nothing
  // is sent).
  virtual Result<protocol::ResponsePtr> Handle(protocol::Request& request) = 0;
};

// Offered by handlers that must act once their reply has been sent.
class PostHandleHook {
 public:
  virtual ~PostHandleHook() = default;
  virtual Error PostRouteHook(const protocol::Request& request, const protocol::Response& reply) = 0;
};

using HandlerPtr = std::shared_ptr<Handler>;

// The reload queue: capacity 1; the reload command posts, the lifecycle drains.
struct ReloadSignal {};
using ReloadQueue = Channel<ReloadSignal>;
using ReloadQueuePtr = std::shared_ptr<ReloadQueue>;

}  // namespace fenwary::model
