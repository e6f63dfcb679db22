// The service's workers as the lifecycle runs them: what start-up prepares
// once per process, and how one generation is built from one configuration
// record.
//
// DefaultWorkers() (workers.cpp) is the composition root: the only place that
// knows every module. It takes the process-wide parts (logger, local
// database, catalogue, downloading registry, serve-count queue) once and
// hands each module what it uses through its constructor. An empty entry is
// skipped: the start-up step then succeeds without it. Tests put their own
// entries into GatewayServer::workers.
#pragma once

#include <functional>

#include "common/runtime/error.h"
#include "common/runtime/sync.h"
#include "src/handler/generation.h"
#include "src/model/config.h"

namespace fenwary::handler {

struct Workers {
  // Start-up, once per process, in this order; a failure skips the later
  // steps (and the write-back: an unloaded catalogue is never written over
  // the stored one).
  std::function<Error()> InitLocalDB;    // local database Init(): the rebuild
  std::function<Error()> InitCatalogue;  // in-memory catalogue Init()
  std::function<Error()> LoadCatalogue;  // catalogue ReadFromLocalDB()
  // One write-back pass now: before a reload, and once more when the
  // process ends.
  std::function<Error()> FlushCatalogue;

  // The loops of one generation, all built from `cfg`.
  std::function<GenerationLoops(const model::ConfigPtr& cfg)> Generation;
};

// `processStop` is cancelled when the process stops: downloads, which
// outlive reloads, end their pauses and leave their queue with it.
Workers DefaultWorkers(const CancelToken& processStop = CancelToken::Root());

}  // namespace fenwary::handler
