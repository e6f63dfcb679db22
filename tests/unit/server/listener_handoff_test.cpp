// The listening socket kept between two servers: given back only for the
// same address, and never kept past the process's stop.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "src/server/listener_handoff.h"

namespace fenwary::server {
namespace {

bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }
int NewSocket() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }

TEST(ListenerHandoffTest, OnlyTheSameHostAndPortTakeTheSocket) {
  auto h = ListenerHandoff::New(CancelToken::Root());
  const int fd = NewSocket();
  h->Leave("127.0.0.1", 8090, fd);
  EXPECT_EQ(h->Take("127.0.0.1", 8090), fd);
  EXPECT_EQ(h->Take("127.0.0.1", 8090), -1);  // taken once

  ::close(fd);
  for (const auto& [host, port] : {std::pair<std::string, int64_t>{"127.0.0.1", 8091}, {"", 8090}}) {
    const int left = NewSocket();
    h->Leave("127.0.0.1", 8090, left);
    // The old address must be free before the new one is bound.
    EXPECT_EQ(h->Take(host, port), -1);
    EXPECT_FALSE(IsOpen(left)) << host << ":" << port;
  }
}

TEST(ListenerHandoffTest, NothingIsKeptOnceTheProcessStops) {
  CancelToken stop = CancelToken::Root();
  auto h = ListenerHandoff::New(stop);
  const int held = NewSocket();
  h->Leave("", 8090, held);
  stop.Cancel();
  EXPECT_FALSE(IsOpen(held));
  const int late = NewSocket();
  h->Leave("", 8090, late);
  EXPECT_FALSE(IsOpen(late));
  EXPECT_EQ(h->Take("", 8090), -1);
}

}  // namespace
}  // namespace fenwary::server
