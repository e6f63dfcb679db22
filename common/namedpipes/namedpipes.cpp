/*
 * Implements unix-domain stream sockets: a Listener bound to a path, and Conns made by Accept or
 * Dial whose reads can wait against a deadline. A Conn's state_ word packs a closed bit and a
 * count of calls in flight; Read, Write and CloseWrite enter before touching the descriptor and
 * leave after it. Whichever of Close or the last Leave finds the word equal to kClosed closes the
 * descriptor, once. A Listener keeps an atomic copy of its descriptor that Close swaps to -1,
 * while the raw number stays open until destruction.
 */
#include "common/namedpipes/namedpipes.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "common/runtime/strfmt.h"

namespace fenwary::namedpipes {
namespace {

std::string ErrnoText(int e) { return std::strerror(e); }

// Messages read "<op> unix <path>: <strerror text>".
Error OpError(const char* op, const std::string& path, int e) {
  return Errorf("%s unix %s: %s", op, path, ErrnoText(e));
}

// The zeroed address keeps sun_path terminated; an empty path or one filling all of sun_path is
// refused.
bool FillAddr(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return true;
}

}  // namespace

Conn::~Conn() { Close(); }

// The call is counted before the closed bit is tested, so Close cannot release the descriptor
// between the test and the use. On a closed Conn the count is undone through Leave: state 1
// becomes 3, then back to 1.
bool Conn::Enter() {
  if ((state_.fetch_add(kCall) & kClosed) == 0) return true;
  Leave();
  return false;
}

// fetch_sub returns the old value, so subtracting kCall gives the new one. For example, a closed
// Conn with one call goes from 3 to 1, and that last caller closes the descriptor.
void Conn::Leave() { ReleaseIfIdle(state_.fetch_sub(kCall) - kCall); }

// Only exactly kClosed (closed, no calls) releases. The exchange lets just one of Close and racing
// Leaves call close.
void Conn::ReleaseIfIdle(uint64_t state) {
  if (state == kClosed && !released_.exchange(true)) ::close(fd_);
}

// Clamped to at least 1 because 0 means no deadline, so a deadline at or before the clock's epoch
// still counts as already past.
void Conn::SetReadDeadline(std::chrono::steady_clock::time_point deadline) {
  readDeadline_.store(std::max<int64_t>(1, deadline.time_since_epoch().count()));
}

Result<size_t> Conn::Read(char* buf, size_t n) {
  if (!Enter()) return Error::New(ErrorKind::kClosed, "use of closed network connection");
  struct Guard {
    Conn* c;
    ~Guard() { c->Leave(); }
  } guard{this};
  for (;;) {
    if ((state_.load() & kClosed) != 0) return Error::New(ErrorKind::kClosed, "use of closed network connection");
    if (const int64_t deadline = readDeadline_.load()) {
      const auto left = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(deadline)) -
                        std::chrono::steady_clock::now();
      // Rounding up turns 0.3 ms left into a 1 ms poll instead of a 0 ms one that would spin; ms
      // <= 0 only once the deadline has truly passed.
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      if (ms <= 0) return Error::New("read: i/o timeout");
      pollfd p{fd_, POLLIN, 0};
      // Capped so a far deadline fits poll's int timeout.
      int ready = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(ms, 1 << 30)));
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) continue;  // the deadline check above ends it
    }
    ssize_t r = ::read(fd_, buf, n);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno == EINTR) continue;
    return Errorf("read: %s", ErrnoText(errno));
  }
}

// send may take only part of the bytes, so it loops. MSG_NOSIGNAL turns a vanished peer into an
// error instead of SIGPIPE.
Error Conn::Write(std::string_view bytes) {
  if (!Enter()) return Error::New(ErrorKind::kClosed, "use of closed network connection");
  struct Guard {
    Conn* c;
    ~Guard() { c->Leave(); }
  } guard{this};
  size_t off = 0;
  while (off < bytes.size()) {
    if ((state_.load() & kClosed) != 0) return Error::New(ErrorKind::kClosed, "use of closed network connection");
    ssize_t w = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      return Errorf("write: %s", ErrnoText(errno));
    }
    off += static_cast<size_t>(w);
  }
  return {};
}

Error Conn::Close() {
  const uint64_t before = state_.fetch_or(kClosed);
  // Only the first Close goes on; later ones succeed doing nothing.
  if ((before & kClosed) != 0) return {};
  // Shutting down wakes a call blocked on another thread; the descriptor
  // itself goes when the last call in flight has returned.
  ::shutdown(fd_, SHUT_RDWR);
  // before|kClosed equals kClosed only when no call is in flight; otherwise the last Leave closes
  // the descriptor.
  ReleaseIfIdle(before | kClosed);
  return {};
}

Error Conn::CloseWrite() {
  if (!Enter()) return Error::New(ErrorKind::kClosed, "use of closed network connection");
  int rc = ::shutdown(fd_, SHUT_WR);
  // errno is saved before Leave, which may call close and change it.
  int e = errno;
  Leave();
  if (rc != 0) return Errorf("shutdown: %s", ErrnoText(e));
  return {};
}

Listener::~Listener() {
  Close();
  ::close(raw_);
}

Result<ConnPtr> Listener::Accept() {
  for (;;) {
    if (fd_.load() < 0) return Errorf(ErrorKind::kClosed, "accept unix %s: use of closed network connection", path_);
    int c = ::accept4(raw_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) {
      // A connection accepted just as Close ran is dropped and reported as closed.
      if (fd_.load() < 0) {
        ::close(c);
        return Errorf(ErrorKind::kClosed, "accept unix %s: use of closed network connection", path_);
      }
      return std::make_shared<Conn>(c);
    }
    if (errno == EINTR) continue;
    // After Close's shutdown the woken accept fails, commonly with EINVAL, and this is reported as
    // closed rather than as a fault.
    if (fd_.load() < 0 || errno == EINVAL || errno == EBADF)
      return Errorf(ErrorKind::kClosed, "accept unix %s: use of closed network connection", path_);
    return OpError("accept", path_, errno);
  }
}

Error Listener::Close() {
  // The exchange lets exactly one Close shut down and unlink; the others see -1.
  int fd = fd_.exchange(-1);
  if (fd < 0) return Errorf(ErrorKind::kClosed, "close unix %s: use of closed network connection", path_);
  // shutdown wakes a thread blocked in accept; the descriptor is released by
  // the destructor.
  ::shutdown(fd, SHUT_RDWR);
  ::unlink(path_.c_str());
  return {};
}

Result<ListenerPtr> CreatePipe(const std::string& path, const PipeConfig& settings) {
  // Only a stale socket is removed; any other file at the path is left alone
  // and makes the bind below fail.
  struct stat st;
  // lstat does not follow a symlink, so a link to a socket is left in place.
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());
  sockaddr_un addr;
  if (!FillAddr(path, addr)) return Errorf("listen unix %s: invalid socket path", path);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return OpError("socket", path, errno);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int e = errno;
    ::close(fd);
    return OpError("listen", path, e);
  }
  // An access descriptor means "system only": keep the socket to its owner.
  if (!settings.SecurityDescriptor.empty() && ::chmod(path.c_str(), 0600) != 0) {
    // bind has already created the socket file, so it is removed here; a failed bind leaves no
    // file to remove.
    int e = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return OpError("chmod", path, e);
  }
  if (::listen(fd, 128) != 0) {
    int e = errno;
    ::close(fd);
    return OpError("listen", path, e);
  }
  return std::make_shared<Listener>(fd, path);
}

Result<ConnPtr> Dial(const std::string& path, std::chrono::milliseconds timeout) {
  sockaddr_un addr;
  if (!FillAddr(path, addr)) return Errorf("dial unix %s: invalid socket path", path);
  // Non-blocking, so a full backlog makes connect fail with EAGAIN instead of blocking past the
  // timeout.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return OpError("dial", path, errno);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
    int e = errno;
    if (e == EINTR) continue;
    if (e == EAGAIN || e == EINPROGRESS) {
      // Backlog full: wait for room until the deadline.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        ::close(fd);
        return Errorf("dial unix %s: i/o timeout", path);
      }
      // Retries at most every 10 ms. With a 25 ms timeout, the waits are about 10, 10 and 5 ms
      // before "i/o timeout".
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min<int64_t>(left.count(), 10)));
      continue;
    }
    ::close(fd);
    return OpError("dial", path, e);
  }
  // Blocking mode is restored because Conn's reads and writes expect blocking calls.
  int flags = ::fcntl(fd, F_GETFL, 0);
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return std::make_shared<Conn>(fd);
}

}  // namespace fenwary::namedpipes
