// The connection engine under HTTPServer: listener, one session per
// connection (each kept on one network thread), the handler worker pool for handlers
// that may block, time-outs and the two-phase shutdown. Network types stay inside server_core.cpp.
//
// Threads: `Listen`, `Serve` and `Shutdown` may be called from different
// threads; `Serve` blocks until `Shutdown` (or the destructor) closes the
// listener. The destructor stops the network threads and joins the worker
// pool, so it waits for handlers still running.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/logger/log.h"
#include "common/runtime/error.h"
#include "src/server/http_message.h"
#include "src/server/http_server.h"

namespace fenwary::server {

class ListenerHandoff;

class ServerCore {
 public:
  // `mayBlock` tells which requests the handler may block on (database,
  // upstream probes); those run on the worker pool, the others on the
  // connection's network thread. Empty: every request goes to the pool.
  // With `handoff`, Listen takes a listening socket left there for the same
  // host and port, and Shutdown leaves its socket there instead of closing
  // it.
  ServerCore(ServerSettings settings, Handler handler,
             std::function<bool(const Request&)> mayBlock, logger::LogPtr log,
             std::shared_ptr<ListenerHandoff> handoff = nullptr);
  ~ServerCore();
  ServerCore(const ServerCore&) = delete;
  ServerCore& operator=(const ServerCore&) = delete;

  // Binds and listens on host:port (empty host: every interface), or takes
  // the socket handed over for them. Returns ErrServerClosed() when
  // Shutdown came first.
  Error Listen(const std::string& host, int64_t port);
  int Port() const;
  // Accepts connections until the listener is closed.
  void Serve();
  // Keep-alive off, listener closed (or handed over), idle connections
  // closed; waits for the others up to the grace period, then closes them
  // and returns an error.
  Error Shutdown();

  static const Error& ErrServerClosed();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace fenwary::server
