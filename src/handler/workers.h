// The service's workers as the lifecycle starts them, one entry each.
//
// DefaultWorkers() (workers.cpp) is where each worker module plugs in with
// one call; an empty entry is skipped: infraReady then succeeds without that
// step, and startServer holds its worker count until its token is cancelled.
// Tests put their own entries into GatewayServer::workers.
#pragma once

#include <functional>
#include <utility>

#include "common/runtime/error.h"
#include "common/runtime/sync.h"

namespace fenwary::handler {

struct Workers {
  using Task = std::function<void()>;

  // infraReady, in this order; a failure skips the later steps.
  std::function<Error()> InitLocalDB;    // local database Init()
  std::function<Error()> InitCatalogue;  // in-memory catalogue Init()
  std::function<Error()> LoadCatalogue;  // catalogue ReadFromLocalDB()
  Task WriteBack;                        // catalogue WriteToLocalDB(); runs until the process ends
  // One write-back pass now: before a reload re-reads the stored catalogue,
  // and once more when the process ends.
  std::function<Error()> FlushCatalogue;

  // The package HTTP server: serves until the token is cancelled and the
  // server has shut down, or returns at once when it cannot start.
  std::function<void(const CancelToken&)> HTTPServer;

  // Builds one download manager and returns its two task bodies, which share
  // it: the serve-count consumer and the resumption of unfinished downloads.
  std::function<std::pair<Task, Task>()> DownloadManager;

  Task Cleanup;  // stale-download cleanup loop; runs until the process ends
};

Workers DefaultWorkers();

}  // namespace fenwary::handler
