// Keeps the package port's listening socket from one server to the next.
//
// A server that stops leaves its listening socket here (`Leave`); the next
// server of the process that listens on the same host and port takes it
// (`Take`) instead of binding again. The socket stays open in between, so
// connections made meanwhile wait in its backlog for the next server rather
// than being refused. A socket left for another host or port is closed when
// the next server asks, before that one binds; once `stop` is cancelled
// (the process stops) a socket held is closed and none is kept any more.
//
// Thread safety: any thread; one lock (mu_) guards the socket held.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/runtime/sync.h"
#include "common/runtime/thread_annotations.h"

namespace fenwary::server {

class ListenerHandoff {
 public:
  static std::shared_ptr<ListenerHandoff> New(const CancelToken& stop);
  ~ListenerHandoff();
  ListenerHandoff(const ListenerHandoff&) = delete;
  ListenerHandoff& operator=(const ListenerHandoff&) = delete;

  // Hands over `fd`, listening for the configured `host` and `port`. A
  // socket held before is closed; so is `fd` once the process stops.
  void Leave(const std::string& host, int64_t port, int fd) EXCLUDES(mu_);
  // The socket left for `host` and `port`, now the caller's; -1 when there
  // is none (a socket left for another address is closed).
  int Take(const std::string& host, int64_t port) EXCLUDES(mu_);

 private:
  explicit ListenerHandoff(CancelToken stop) : stop_(std::move(stop)) {}
  void closeHeld() REQUIRES(mu_);

  const CancelToken stop_;
  Mutex mu_;
  int fd_ GUARDED_BY(mu_) = -1;
  std::string host_ GUARDED_BY(mu_);
  int64_t port_ GUARDED_BY(mu_) = 0;
};

}  // namespace fenwary::server
