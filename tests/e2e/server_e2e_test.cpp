// The package HTTP server as the real binary runs it: health, the port
// being taken, and a reload that moves the server to a new port.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/e2e_http.h"

namespace fenwary::e2e {
namespace {

using namespace std::chrono_literals;

// Status code of "GET <path>" on 127.0.0.1:port; 0 when nothing answers.
int Get(int port, const std::string& path) {
  // A new socket is opened for every call, so each probe is a separate connection; a failed
  // socket() gives 0 as if nothing answered.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  // The five-second receive timeout keeps a listener that accepts but never replies from stalling
  // the test; recv then fails and 0 is returned.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  int status = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
    // Only the status line matters: 63 bytes are read into a zeroed buffer, so the text stays
    // terminated for atoi.
    char buf[64] = {};
    ssize_t n = ::recv(fd, buf, sizeof buf - 1, 0);
    // The code starts at offset 9, after "HTTP/1.1 ", so "HTTP/1.1 501 Not Implemented" yields
    // 501; a reply of 12 bytes or fewer cannot hold a full code and leaves 0.
    if (n > 12) status = std::atoi(buf + 9);
  }
  ::close(fd);
  return status;
}

class ServerE2ETest : public GatewayTest {};

TEST_F(ServerE2ETest, PortInUseIsReportedOnceAndTheAgentChannelStillAnswers) {
  // The port is bound on all addresses and listened on before the gateway starts, so the gateway's
  // own bind on port_ fails; SO_REUSEADDR lets this bind succeed even if the port lingers from an
  // earlier connection.
  int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port_));
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  int one = 1;
  ::setsockopt(blocker, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(blocker, 4), 0);

  WriteConfig();
  auto& gw = StartGateway();
  ASSERT_TRUE(WaitReady()) << gw.Stderr();
  // The failure arrives as a report to the agent core after WaitReady has already passed, so the
  // process keeps running without its HTTP server.
  auto report = core_.WaitForReport("Starting HTTP Server failed with error", 20s);
  ASSERT_TRUE(report.has_value());
  ASSERT_TRUE(core_.WaitForLogLine("HTTPServerFailed", 10s));
  auto stats = SendCommand(tree_->agentToPlugin, "/statistics");
  ASSERT_TRUE(stats.ok());
  EXPECT_EQ(stats->rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << *stats;
  // Counting across all reports checks that the failure was reported exactly once.
  size_t reports = 0;
  for (const auto& r : core_.Reports()) reports += r.body.find("Starting HTTP Server failed") != std::string::npos;
  EXPECT_EQ(reports, 1u);
  ::close(blocker);
}

TEST_F(ServerE2ETest, ReloadWithANewPortMovesTheServer) {
  WriteConfig({{"maxConcurrentRequests", 1000}});
  auto& gw = StartGateway();
  ASSERT_TRUE(WaitReady()) << gw.Stderr();
  ASSERT_TRUE(Eventually([&] { return Get(port_, "/health") == 200; }, 20s));
  // A path with no matching route gets 501, which shows the server answering beyond /health.
  EXPECT_EQ(Get(port_, "/a/b"), 501);

  // port_ is changed before WriteConfig so the rewritten config names a fresh port, while oldPort
  // keeps the previous one for the last check.
  const int oldPort = port_;
  port_ = FreeTcpPort();
  WriteConfig({{"maxConcurrentRequests", 1000}});
  auto reply = SendCommand(tree_->agentToPlugin, "/reload");
  ASSERT_TRUE(reply.ok());
  EXPECT_NE(reply->find("RELOADED"), std::string::npos);
  EXPECT_TRUE(Eventually([&] { return Get(port_, "/health") == 200; }, 20s));
  // Get returns 0 once nothing answers on the old port, meaning its listener was closed.
  EXPECT_TRUE(Eventually([&] { return Get(oldPort, "/health") == 0; }, 20s));
}

// A body framed by anything but a final chunked coding cannot be delimited
// the way every other hop would: refused, and the connection ends, so its
// bytes are never read as the next request.
TEST_F(ServerE2ETest, ATransferEncodingNotEndingInChunkedIsRefusedAndClosesTheConnection) {
  WriteConfig({{"maxConcurrentRequests", 1000}});
  auto& gw = StartGateway();
  ASSERT_TRUE(WaitReady()) << gw.Stderr();
  ASSERT_TRUE(Eventually([&] { return Get(port_, "/health") == 200; }, 20s));

  // Each case's body ends with this whole request; if the server treated those bytes as a
  // following request, a second status line would appear in the reply body.
  const std::string smuggled = "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  const struct {
    const char* name;
    std::string fields;
  } cases[] = {
      {"gzip", "Transfer-Encoding: gzip\r\n"},
      {"identity", "Transfer-Encoding: identity\r\n"},
      {"chunked not last", "Transfer-Encoding: chunked, identity\r\n"},
      {"not a coding name", "Transfer-Encoding: xchunked\r\n"},
      {"empty", "Transfer-Encoding: \r\n"},
      {"framed by a later length", "Transfer-Encoding: gzip\r\nContent-Length: 3\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // For the case with Content-Length: 3, "abc" fills the declared length so the smuggled request
    // follows right after it.
    const std::string body = (c.fields.find("Content-Length") != std::string::npos ? "abc" : "") + smuggled;
    Reply r = Exchange(port_, "POST /health HTTP/1.1\r\nHost: x\r\n" + c.fields + "\r\n" + body, 10s);
    EXPECT_EQ(r.status, 400) << r.head;
    EXPECT_EQ(r.Header("connection"), "close");
    EXPECT_EQ(Count(r.body, "HTTP/1."), 0u) << r.body;
  }
  // A chunked body is still read as one.
  Reply chunked = Exchange(port_,
                           "POST /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"
                           "5\r\nhello\r\n0\r\n\r\n",
                           10s);
  // "gzip, chunked" ends in chunked, so the body is framed by its chunks and served, with no
  // second reply following.
  EXPECT_EQ(chunked.status, 200) << chunked.head;
  EXPECT_EQ(Count(chunked.body, "HTTP/1."), 0u) << chunked.body;
}

}  // namespace
}  // namespace fenwary::e2e
