// The reload command: re-reads the configuration file, reconfigures the
// logger, moves the log lines to a new logger-socket connection and signals
// the service lifecycle to restart the workers.
//
// Runs on the agent request loop's thread; posting to the reload queue
// blocks while a signal is still pending (capacity 1).
#pragma once

#include <memory>

#include "common/logger/log.h"
#include "src/model/config.h"
#include "src/model/handler.h"

namespace fenwary::listeners {

class Reload final : public model::Handler {
 public:
  model::ReloadQueuePtr reloadCh;
  fenwary::logger::LogPtr logger;
  model::ConfigPtr Cfg;  // the record in force when the handler was made

  // "RELOADED" (200) once the new record is published and the restart is
  // signalled. When the file cannot be re-read: the 500 reply with the read
  // error as body, together with the error. Logger-socket or logger
  // failures: an error alone ("FailedCreatePipes", "FailedToUpdateLoggerCfg").
  // On any failure nothing changes: the old record stays published and the
  // logger keeps its settings and its connection.
  Result<protocol::ResponsePtr> Handle(protocol::Request& request) override;
};

// A Reload with the process logger and the published record.
std::shared_ptr<Reload> NewReload(model::ReloadQueuePtr reloadCh);

}  // namespace fenwary::listeners
