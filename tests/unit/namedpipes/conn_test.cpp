#include "common/namedpipes/namedpipes.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

namespace fenwary::namedpipes {
namespace {

using namespace std::chrono_literals;

struct Pair {
  ConnPtr conn;
  int peer = -1;
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    conn = std::make_shared<Conn>(fds[0]);
    peer = fds[1];
  }
  ~Pair() { ::close(peer); }
};

bool Open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// A Close from another thread must end a call in flight, and the descriptor
// goes only after that call is out, so it cannot land on a reused number.
TEST(ConnCloseTest, EndsCallsInFlightThenReleasesTheDescriptor) {
  struct Case {
    const char* name;
    // Blocks in the connection until it is closed; returns what it got.
    std::function<bool(Conn&)> call;
  } cases[] = {
      {"read", [](Conn& c) {
         char buf[16];
         auto n = c.Read(buf, sizeof buf);
         return !n.ok() || n.value() == 0;
       }},
      {"read with deadline", [](Conn& c) {
         c.SetReadDeadline(std::chrono::steady_clock::now() + 1h);
         char buf[16];
         auto n = c.Read(buf, sizeof buf);
         return !n.ok() || n.value() == 0;
       }},
      {"write to a full socket", [](Conn& c) {
         const std::string block(1 << 20, 'x');
         for (int i = 0; i < 64; ++i)
           if (c.Write(block)) return true;
         return false;
       }},
  };
  for (const auto& c : cases) {
    Pair p;
    const int fd = p.conn->fd();
    std::promise<void> started;
    auto done = std::async(std::launch::async, [&] {
      started.set_value();
      return c.call(*p.conn);
    });
    started.get_future().wait();
    std::this_thread::sleep_for(20ms);  // let the call block; the test holds either way
    EXPECT_FALSE(p.conn->Close()) << c.name;
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready) << c.name;
    EXPECT_TRUE(done.get()) << c.name << ": the call did not end with the connection";
    EXPECT_FALSE(Open(fd)) << c.name << ": descriptor kept after the last call";
    EXPECT_EQ(p.conn->fd(), -1) << c.name;
  }
}

TEST(ConnCloseTest, CallsAfterCloseFailAndCloseIsIdempotent) {
  Pair p;
  EXPECT_FALSE(p.conn->Close());
  EXPECT_FALSE(p.conn->Close());
  char buf[4];
  auto r = p.conn->Read(buf, sizeof buf);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "use of closed network connection");
  EXPECT_EQ(p.conn->Write("x").Text(), "use of closed network connection");
  EXPECT_EQ(p.conn->CloseWrite().Text(), "use of closed network connection");
  // The peer sees the end of the stream.
  EXPECT_EQ(::read(p.peer, buf, sizeof buf), 0);
}

}  // namespace
}  // namespace fenwary::namedpipes
