// The catalogue's changes survive every way the gateway stops or reloads,
// even when the periodic write-back has not run yet.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <csignal>
#include <string>
#include <thread>

#include <SQLiteCpp/SQLiteCpp.h>

#include "tests/e2e/e2e_http.h"

namespace fenwary::e2e {
namespace {

using namespace std::chrono_literals;
using testsupport::HttpReply;
using testsupport::HttpRequest;
using testsupport::HttpServer;

class PersistenceE2ETest : public GatewayTest {
 protected:
  PersistenceE2ETest()
      : up_([this](const HttpRequest& r) {
          ++gets_;
          if (r.Path() != "/pkgs/a.bin") return HttpReply::Text(404, "no");
          return HttpReply::Text(200, content_);
        }) {}

  void Start() {
    // No periodic write-back within the test: only the stop paths persist.
    WriteConfig({{"dBSyncTimeInSeconds", 3600}, {"downloadRetry", 1}, {"maxConcurrentRequests", 100000}});
    auto& gw = StartGateway();
    ASSERT_TRUE(WaitReady()) << gw.Stderr();
  }
  // Asks until the package is redirected to.
  bool Downloaded() {
    return Eventually([&] { return AskDownload(port_, url(), sum_).status == 302; }, 30s);
  }
  std::string url() const { return up_.URL("/pkgs/a.bin"); }

  std::string content_ = std::string(100000, 'p');
  std::string sum_ = Sha256(content_);
  std::atomic<int> gets_{0};
  HttpServer up_;
};

TEST_F(PersistenceE2ETest, ShutdownCommandKeepsTheLastChanges) {
  Start();
  ASSERT_TRUE(Downloaded());
  auto reply = SendCommand(tree_->agentToPlugin, "/shutdown");
  ASSERT_TRUE(reply.ok());
  EXPECT_NE(reply->find("STOP NOW"), std::string::npos);
  EXPECT_EQ(gw_->WaitExit(20s), 0);

  const int before = gets_.load();
  auto& again = StartGateway();
  ASSERT_TRUE(WaitReady()) << again.Stderr();
  ASSERT_TRUE(Eventually([&] { return AskDownload(port_, url(), sum_).status != 0; }, 20s));
  EXPECT_EQ(AskDownload(port_, url(), sum_).status, 302);
  EXPECT_EQ(gets_.load(), before) << "the package was fetched again";
}

TEST_F(PersistenceE2ETest, InterruptKeepsTheLastChanges) {
  Start();
  ASSERT_TRUE(Downloaded());
  EXPECT_EQ(Interrupt(), 0);

  const int before = gets_.load();
  auto& again = StartGateway();
  ASSERT_TRUE(WaitReady()) << again.Stderr();
  ASSERT_TRUE(Eventually([&] { return AskDownload(port_, url(), sum_).status != 0; }, 20s));
  EXPECT_EQ(AskDownload(port_, url(), sum_).status, 302);
  EXPECT_EQ(gets_.load(), before);
}

// An operator's shell holding the database for a moment while the gateway
// stops: the final flush waits for it instead of losing the last interval.
TEST_F(PersistenceE2ETest, InterruptWaitsOutAShortLockOnTheDatabase) {
  Start();
  ASSERT_TRUE(Downloaded());
  const std::string file = tree_->db + "/gateway_db.db";
  {
    SQLite::Database other(file, SQLite::OPEN_READWRITE);
    other.exec("BEGIN EXCLUSIVE");
    gw_->Signal(SIGINT);
    // Held past the stop: the flush is waiting for the lock meanwhile.
    EXPECT_FALSE(gw_->WaitExit(1500ms).has_value());
    other.exec("COMMIT");
  }
  ASSERT_EQ(gw_->WaitExit(30s), 0);
  EXPECT_EQ(tree_->LogFileText().find("database is locked"), std::string::npos) << tree_->LogFileText();
  SQLite::Database db(file, SQLite::OPEN_READONLY);
  SQLite::Statement q(db, "SELECT count(*) FROM package_details WHERE checksum = ? AND status = 'Downloaded'");
  q.bind(1, sum_);
  ASSERT_TRUE(q.executeStep());
  EXPECT_EQ(q.getColumn(0).getInt(), 1);
}

TEST_F(PersistenceE2ETest, ReloadDoesNotUndoTheLastChanges) {
  // A stored "Downloading" record, as a stop in the middle of a transfer
  // leaves it: the gateway resumes it at start and finishes it in memory.
  Start();
  // The package server starts after the database has been set up. (Asking
  // for a package here would leave a download of its own to be resumed.)
  ASSERT_TRUE(Eventually(
      [&] { return Http(port_, "GET", "/health", {}, 10s).status != 0; }, 20s));
  ASSERT_TRUE(SendCommand(tree_->agentToPlugin, "/shutdown").ok());
  ASSERT_EQ(gw_->WaitExit(20s), 0);
  {
    SQLite::Database db(tree_->db + "/gateway_db.db", SQLite::OPEN_READWRITE);
    SQLite::Statement ins(db,
                          "INSERT INTO package_details (checksum, hash_algorithm, requested_url, filename, "
                          "file_size_in_bytes, file_location, download_time_stamp_utc, last_accessed_time_stamp_utc, "
                          "status, download_retry_count, serve_count, deleted, error_code, http_status, error_message, "
                          "headers, download_path) VALUES (?, 'SHA256', ?, '', 0, ?, '2020-01-01 00:00:00+00:00', "
                          "'2020-01-01 00:00:00+00:00', 'Downloading', 0, 0, 0, '', 0, '', '{}', ?)");
    ins.bind(1, sum_);
    ins.bind(2, url());
    ins.bind(3, tree_->download + "/SHA256/" + sum_ + "/a.bin");
    ins.bind(4, tree_->download);
    ins.exec();
  }
  gets_ = 0;
  auto& again = StartGateway();
  ASSERT_TRUE(WaitReady()) << again.Stderr();
  ASSERT_TRUE(Eventually([&] { return AskDownload(port_, url(), sum_).status == 302; }, 30s));
  ASSERT_EQ(gets_.load(), 1);

  auto reply = SendCommand(tree_->agentToPlugin, "/reload");
  ASSERT_TRUE(reply.ok());
  EXPECT_NE(reply->find("RELOADED"), std::string::npos);
  ASSERT_TRUE(core_.WaitForLogLine("Config reloaded. new client context started", 20s));
  // A stored "Downloading" record read back over the finished one would
  // have the package fetched again. (The new server starts on its own task.)
  ASSERT_TRUE(Eventually([&] { return AskDownload(port_, url(), sum_).status != 0; }, 10s));
  EXPECT_EQ(AskDownload(port_, url(), sum_).status, 302);
  std::this_thread::sleep_for(500ms);  // give a wrongful resume time to show
  EXPECT_EQ(gets_.load(), 1);
}

}  // namespace
}  // namespace fenwary::e2e
