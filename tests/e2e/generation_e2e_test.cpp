// Reloads and stops as the real binary runs them: nothing accumulates, new
// settings take effect, the catalogue in memory survives, the package port
// stays open, settings that would overflow are bounded, and the process
// stops cleanly on SIGTERM, after a server crash and behind a stalled peer.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include <SQLiteCpp/SQLiteCpp.h>

#include "common/namedpipes/namedpipes.h"
#include "tests/e2e/e2e_http.h"
#include "tests/support/loopback.h"

namespace fenwary::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::HttpReply;
using testsupport::HttpRequest;
using testsupport::HttpServer;

// Each request carries endpointID e1 and passes a 10 s limit to Http.
Reply Get(int port, const std::string& path) { return Http(port, "GET", path, {{"endpointID", "e1"}}, 10s); }

// True when a TCP connection to 127.0.0.1:port is accepted.
bool Connects(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The socket is closed whether or not connect succeeded, so every probe costs one descriptor
  // only while it runs.
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Skips every name that starts with '.', which drops "." and "..". In /proc/<pid>/fd this counts
// open descriptors, and in /proc/<pid>/task it counts threads. Gives 0 when the folder cannot be
// opened.
int CountEntries(const std::string& dir) {
  int n = 0;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

// User plus system CPU time of the process, in clock ticks.
long CpuTicks(pid_t pid) {
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // The command name in /proc/<pid>/stat is in parentheses and may itself hold spaces or ')', so
  // the last ')' marks its end.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  // Skipping ") " starts the stream at field 3, the state; the loop numbers the fields from there
  // and stops after field 15.
  std::istringstream in(stat.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  // Returns -1 only when no ')' was found, for example when the stat file could not be read.
  return utime + stime;
}

// One upstream serves a.bin, b.bin and a slow body, and gets_ counts every GET it receives. Tests
// compare that count to show whether the gateway fetched a package again.
class GenerationE2ETest : public GatewayTest {
 protected:
  // up_ is built in the initializer list because its handler captures this. It is declared last,
  // so content_, other_ and gets_ already exist when it starts.
  GenerationE2ETest()
      : up_([this](const HttpRequest& r) {
          if (r.method == "GET") ++gets_;
          // Serves kSlowSize bytes of 's' slowly, so a transfer is still running while reloads
          // happen.
          if (r.Path() == "/pkgs/slow.bin") return HttpReply::Slow(kSlowSize, kSlowSize / 10, 100ms, 's');
          if (r.Path() == "/pkgs/b.bin") return HttpReply::Text(200, other_);
          if (r.Path() != "/pkgs/a.bin") return HttpReply::Text(404, "no");
          return HttpReply::Text(200, content_);
        }) {}

  void Start(const nlohmann::ordered_json& overrides = nlohmann::ordered_json::object()) {
    nlohmann::ordered_json cfg = {{"downloadRetry", 1}, {"maxConcurrentRequests", 100000}};
    // update replaces keys, so an override such as downloadRetry wins over these defaults.
    cfg.update(overrides);
    WriteConfig(cfg);
    auto& gw = StartGateway();
    ASSERT_TRUE(WaitReady()) << gw.Stderr();
    ASSERT_TRUE(Eventually([&] { return Get(port_, "/health").status == 200; }, 20s));
  }
  // Sends /reload and waits until the lifecycle has started the next generation.
  void Reload() {
    // Counts the marker before sending, so only a line from this reload can make the count grow
    // and end the wait.
    const size_t before = Count(core_.LogText(), "Config reloaded. new client context started");
    auto reply = SendCommand(tree_->agentToPlugin, "/reload");
    ASSERT_TRUE(reply.ok());
    ASSERT_NE(reply->find("RELOADED"), std::string::npos) << *reply;
    ASSERT_TRUE(Eventually(
        [&] { return Count(core_.LogText(), "Config reloaded. new client context started") > before; }, 20s));
  }
  bool Downloaded(const std::string& url, const std::string& sum) {
    // The first request only starts the download and is answered 404, hence the polling until a
    // 302.
    return Eventually([&] { return AskDownload(port_, url, sum).status == 302; }, 30s);
  }
  std::string StoredStatus(const std::string& sum) {
    SQLite::Database db(tree_->db + "/gateway_db.db", SQLite::OPEN_READONLY);
    db.setBusyTimeout(5000);  // the gateway writes the file meanwhile
    SQLite::Statement q(db, "SELECT status FROM package_details WHERE checksum = ?");
    q.bind(1, sum);
    // Gives "" when no row has that checksum.
    return q.executeStep() ? q.getColumn(0).getString() : "";
  }
  std::string Proc(const std::string& what) { return "/proc/" + std::to_string(gw_->pid()) + "/" + what; }

  // A tenth of it is passed to Slow as well.
  static constexpr size_t kSlowSize = 200000;
  std::string content_ = std::string(100000, 'p');
  std::string other_ = std::string(120000, 'q');
  std::string sum_ = Sha256(content_);
  std::atomic<int> gets_{0};
  HttpServer up_;
};

// Thread and descriptor counts come from /proc/<pid>/task and /proc/<pid>/fd. The descriptor
// baseline is taken before the first reload and the thread baseline after it. The later 20 reloads
// may then leave at most 2 extra threads and 1 extra descriptor.
TEST_F(GenerationE2ETest, TwentyReloadsLeaveNoThreadsOrConnectionsBehind) {
  Start();
  const int fds = CountEntries(Proc("fd"));
  // One reload first: what a generation starts lazily exists from then on.
  Reload();
  const int threads = CountEntries(Proc("task"));
  for (int i = 0; i < 20; ++i) Reload();
  ASSERT_TRUE(Eventually([&] { return Get(port_, "/health").status == 200; }, 10s));
  EXPECT_TRUE(Eventually([&] { return CountEntries(Proc("task")) <= threads + 2; }, 10s))
      << CountEntries(Proc("task")) << " threads, " << threads << " before";
  // Each reload's logger connection replaces the one before (the last
  // command's connection may still be closing).
  EXPECT_TRUE(Eventually([&] { return CountEntries(Proc("fd")) <= fds + 1; }, 10s))
      << CountEntries(Proc("fd")) << " descriptors, " << fds << " before";
  // Any reload whose worker failed to stop would log this marker.
  EXPECT_EQ(Count(core_.LogText(), "WorkerNotStopped"), 0u);
  std::cout << "threads " << threads << " -> " << CountEntries(Proc("task")) << ", descriptors " << fds << " -> "
            << CountEntries(Proc("fd")) << " after the reloads\n";
}

// A reload keeping host and port hands the listening socket to the next
// server: every connection made meanwhile is accepted and answered.
TEST_F(GenerationE2ETest, EveryConnectionDuringTwentyReloadsIsAcceptedAndAnswered) {
  Start();
  std::atomic<bool> stop{false};
  std::atomic<int> tries{0}, refused{0}, unanswered{0};
  std::thread prober([&] {
    const std::string req = "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    while (!stop) {
      ++tries;
      // A negative descriptor means the connection was refused within 10 s.
      const int fd = testsupport::ConnectLoopback(port_, 10s);
      if (fd < 0) {
        ++refused;
        continue;
      }
      std::string got;
      if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
        char buf[4096];
        // Reads until the gateway closes, which "Connection: close" asks it to do after the reply.
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<size_t>(n));
      }
      ::close(fd);
      // rfind at position 0 is a starts-with test on the status line.
      if (got.rfind("HTTP/1.1 200 ", 0) != 0) ++unanswered;
    }
  });
  for (int i = 0; i < 20; ++i) Reload();
  stop = true;
  prober.join();
  std::cout << tries << " connections, " << refused << " refused, " << unanswered << " unanswered\n";
  EXPECT_EQ(refused.load(), 0);
  EXPECT_EQ(unanswered.load(), 0);
  // More than 20 attempts show that the probing overlapped the reloads.
  EXPECT_GT(tries.load(), 20);
}

TEST_F(GenerationE2ETest, ANewWriteBackIntervalTakesEffect) {
  Start({{"dBSyncTimeInSeconds", 1}});
  const std::string done = "MEMORY TO SQLITE SYNC DONE";
  ASSERT_TRUE(Eventually([&] { return Count(core_.LogText(), done) >= 2; }, 10s));
  // Rewrites the config file that the next /reload reads.
  WriteConfig({{"downloadRetry", 1}, {"dBSyncTimeInSeconds", 3600}});
  Reload();
  const size_t after = Count(core_.LogText(), done);
  std::this_thread::sleep_for(6s);  // the span the old interval would fill with passes
  // One pass is tolerated. The old 1 s interval would have given about six passes in the 6 s.
  EXPECT_LE(Count(core_.LogText(), done), after + 1);
}

TEST_F(GenerationE2ETest, ATransferThatCompletesDuringReloadsStaysDownloaded) {
  Start({{"dBSyncTimeInSeconds", 3600}});
  const std::string url = up_.URL("/pkgs/slow.bin");
  const std::string sum = Sha256(std::string(kSlowSize, 's'));
  // The first request starts the transfer and is refused with 404 while the transfer runs.
  EXPECT_EQ(AskDownload(port_, url, sum).status, 404);

  // Reloads one after the other while the transfer runs and after it ends.
  std::atomic<bool> reloadsDone{false};
  std::thread reloads([&] {
    for (int i = 0; i < 15; ++i) {
      (void)SendCommand(tree_->agentToPlugin, "/reload", 10s);
      std::this_thread::sleep_for(100ms);
    }
    reloadsDone = true;
  });
  bool redirected = false;
  int notFoundAfter = 0;
  const auto until = Clock::now() + 30s;
  // Ends when a redirect was seen and all 15 reloads were sent, or after 30 s.
  while (Clock::now() < until && !(redirected && reloadsDone)) {
    const int status = AskDownload(port_, url, sum).status;
    if (status == 302) redirected = true;
    // Any 404 after the first 302 would mean a reload lost the finished download.
    if (redirected && status == 404) ++notFoundAfter;
    std::this_thread::sleep_for(20ms);
  }
  reloads.join();
  EXPECT_TRUE(redirected);
  EXPECT_EQ(notFoundAfter, 0);
  EXPECT_EQ(AskDownload(port_, url, sum).status, 302);
  // One upstream GET means no reload restarted the transfer.
  EXPECT_EQ(gets_.load(), 1);

  gw_->Signal(SIGTERM);
  ASSERT_EQ(gw_->WaitExit(30s), 0);
  // With a 3600 s interval, only the stop path can have written this row.
  EXPECT_EQ(StoredStatus(sum), "Downloaded");
}

TEST_F(GenerationE2ETest, SigtermKeepsTheLastChanges) {
  Start({{"dBSyncTimeInSeconds", 3600}});
  ASSERT_TRUE(Downloaded(up_.URL("/pkgs/a.bin"), sum_));
  gw_->Signal(SIGTERM);
  ASSERT_EQ(gw_->WaitExit(30s), 0);
  EXPECT_EQ(StoredStatus(sum_), "Downloaded");
}

TEST_F(GenerationE2ETest, ThePackagePortKeepsAcceptingThroughAReloadOf150000Records) {
  Start({{"dBSyncTimeInSeconds", 3600}});
  // The gateway is stopped so that the rows can be inserted into the file while no process holds
  // it.
  ASSERT_TRUE(SendCommand(tree_->agentToPlugin, "/shutdown").ok());
  ASSERT_EQ(gw_->WaitExit(20s), 0);
  {
    SQLite::Database db(tree_->db + "/gateway_db.db", SQLite::OPEN_READWRITE);
    SQLite::Transaction txn(db);
    SQLite::Statement ins(db,
                          "INSERT INTO package_details (checksum, hash_algorithm, requested_url, filename, "
                          "file_size_in_bytes, file_location, download_time_stamp_utc, last_accessed_time_stamp_utc, "
                          "status, download_retry_count, serve_count, deleted, error_code, http_status, error_message, "
                          "headers, download_path) VALUES (?, 'SHA256', 'http://127.0.0.1:1/p.bin', 'p.bin', 10, ?, "
                          "'2026-01-01 00:00:00+00:00', '2026-01-01 00:00:00+00:00', 'Downloaded', 0, 0, 0, '', 200, "
                          "'', '{}', ?)");
    for (int i = 0; i < 150000; ++i) {
      char sum[80];
      // Zero-pads i to 64 decimal digits, the length of a SHA-256 hex digest. For example, i = 7
      // gives 63 zeros and a 7. Each checksum is unique, and 80 bytes hold the 64 digits and the
      // NUL.
      std::snprintf(sum, sizeof sum, "%064d", i);
      ins.bind(1, sum);
      ins.bind(2, tree_->download + "/SHA256/" + sum + "/p.bin");
      ins.bind(3, tree_->download);
      ins.exec();
      // reset lets the statement be bound and run again for the next row.
      ins.reset();
    }
    txn.commit();
  }
  auto& again = StartGateway();
  ASSERT_TRUE(WaitReady()) << again.Stderr();
  // A longer wait than elsewhere, since the start loads all 150000 records.
  ASSERT_TRUE(Eventually([&] { return Get(port_, "/health").status == 200; }, 60s));

  // A connection attempt every 20 ms through the reload: the longest run of
  // refusals, from the first refused attempt to the next accepted one.
  std::atomic<bool> stop{false};
  std::atomic<long> longestMs{0};
  std::atomic<int> refused{0};
  std::thread prober([&] {
    std::optional<Clock::time_point> since;
    while (!stop) {
      const auto now = Clock::now();
      if (Connects(port_)) {
        if (since) {
          // The run ends at the first accepted attempt and is measured from the first refused one.
          longestMs = std::max<long>(longestMs, std::chrono::duration_cast<std::chrono::milliseconds>(now - *since).count());
          since.reset();
        }
      } else {
        ++refused;
        if (!since) since = now;
      }
      std::this_thread::sleep_for(20ms);
    }
  });
  Reload();
  ASSERT_TRUE(Eventually([&] { return Get(port_, "/health").status == 200; }, 10s));
  // Keeps probing a little past the first healthy answer to catch a late gap.
  std::this_thread::sleep_for(200ms);
  stop = true;
  prober.join();
  std::cout << "refused attempts: " << refused << ", longest refusal: " << longestMs << " ms\n";
  // 100 ms is about five probe intervals.
  EXPECT_LE(longestMs.load(), 100);
}

TEST_F(GenerationE2ETest, RelativeDownloadPathRedirectsToServedBytes) {
  Start({{"downloadPath", "../download"}});
  ASSERT_TRUE(Downloaded(up_.URL("/pkgs/a.bin"), sum_));
  Reply r = AskDownload(port_, up_.URL("/pkgs/a.bin"), sum_);
  ASSERT_EQ(r.status, 302);
  // The redirect must point at the gateway's own /file/ path even though downloadPath is relative.
  EXPECT_EQ(r.Location().rfind("/file/", 0), 0u) << r.Location();
  Reply file = Get(port_, r.Location());
  ASSERT_EQ(file.status, 200) << r.Location();
  EXPECT_TRUE(file.body == content_);
}

TEST_F(GenerationE2ETest, NegativeSizeLimitNeverPurges) {
  // Passed as a string, so the gateway has to parse a negative limit.
  Start({{"maxAllowedSizeInMB", "-2"}});
  ASSERT_TRUE(Downloaded(up_.URL("/pkgs/a.bin"), sum_));
  ASSERT_TRUE(Downloaded(up_.URL("/pkgs/b.bin"), Sha256(other_)));
  EXPECT_EQ(AskDownload(port_, up_.URL("/pkgs/a.bin"), sum_).status, 302);
  // Two GETs mean a.bin was not purged and fetched again after b.bin arrived.
  EXPECT_EQ(gets_.load(), 2);
}

TEST_F(GenerationE2ETest, AHugeWriteBackIntervalLeavesTheProcessIdle) {
  // The interval lies beyond the 32-bit integer range.
  Start({{"dBSyncTimeInSeconds", 10000000000LL}});
  const long before = CpuTicks(gw_->pid());
  std::this_thread::sleep_for(2s);  // the span whose CPU time is measured
  const long used = CpuTicks(gw_->pid()) - before;
  // A spinning loop would take the whole 2 s (about 200 ticks).
  EXPECT_LT(used, 40) << used << " ticks";
  EXPECT_EQ(WriteBacks(), 0u);
}

TEST_F(GenerationE2ETest, ACrashedPackageServerServesAgainWithinTwoSeconds) {
  ::setenv("FENWARY_GATEWAY_SERVER_CRASH_FOR_TEST", "1", 1);
  WriteConfig({{"downloadRetry", 1}});
  auto& gw = StartGateway();
  ::unsetenv("FENWARY_GATEWAY_SERVER_CRASH_FOR_TEST");
  ASSERT_TRUE(WaitReady()) << gw.Stderr();
  ASSERT_TRUE(core_.WaitForLogLine("StartServerFailed panic in startServer", 20s)) << core_.LogText();
  const auto crashed = Clock::now();
  ASSERT_TRUE(Eventually([&] { return Get(port_, "/health").status == 200; }, 10s));
  // Measured from the moment the crash line was seen to the first healthy answer.
  EXPECT_LE(Clock::now() - crashed, 2s);
  EXPECT_TRUE(core_.WaitForLogLine("starting the package HTTP server again after its crash", 5s));
}

TEST_F(GenerationE2ETest, AHalfRequestOnTheAgentSocketHoldsTheShutdownAtMost30Seconds) {
  Start();
  auto half = namedpipes::Dial(tree_->agentToPlugin, 5000ms);
  ASSERT_TRUE(half.ok());
  // The request stops inside a header name, so the agent listener is left waiting for the rest.
  ASSERT_FALSE(half.value()->Write("POST /statistics HTTP/1.1\r\nContent-Len"));
  const auto sent = Clock::now();
  // The command that must never wait for long: shutdown.
  auto reply = SendCommand(tree_->agentToPlugin, "/shutdown", 40s);
  ASSERT_TRUE(reply.ok());
  EXPECT_NE(reply->find("STOP NOW"), std::string::npos) << *reply;
  // 30 s, and the time to answer the cut-off peer and the command on a busy
  // machine.
  EXPECT_LE(Clock::now() - sent, 35s);
  EXPECT_EQ(gw_->WaitExit(20s), 0);
  // This line is logged for the peer that was cut off.
  EXPECT_TRUE(core_.WaitForLogLine("handleRequest ErrGatewayMsgListener", 5s));
}

}  // namespace
}  // namespace fenwary::e2e
