/*
 * Keeps at most one listening descriptor, with its host and port, all under mu_. The stop callback
 * registered by New holds only a weak pointer, so it never keeps the object alive.
 */
#include "src/server/listener_handoff.h"

#include <unistd.h>

#include <utility>

namespace fenwary::server {

std::shared_ptr<ListenerHandoff> ListenerHandoff::New(const CancelToken& stop) {
  std::shared_ptr<ListenerHandoff> h(new ListenerHandoff(stop));
  stop.OnCancel([w = std::weak_ptr<ListenerHandoff>(h)] {
    if (auto self = w.lock()) {
      MutexLock l(self->mu_);
      self->closeHeld();
    }
  });
  return h;
}

ListenerHandoff::~ListenerHandoff() {
  MutexLock l(mu_);
  closeHeld();
}

void ListenerHandoff::closeHeld() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

void ListenerHandoff::Leave(const std::string& host, int64_t port, int fd) {
  MutexLock l(mu_);
  closeHeld();
  // Checked under the lock: a stop cancelled after this finds the socket
  // held and closes it.
  if (stop_.Cancelled()) {
    if (fd >= 0) ::close(fd);
    return;
  }
  fd_ = fd;
  host_ = host;
  port_ = port;
}

int ListenerHandoff::Take(const std::string& host, int64_t port) {
  MutexLock l(mu_);
  // Ownership passes only on an exact host and port match. A mismatch closes the held socket and
  // returns -1.
  if (fd_ >= 0 && host == host_ && port == port_) return std::exchange(fd_, -1);
  closeHeld();
  return -1;
}

}  // namespace fenwary::server
