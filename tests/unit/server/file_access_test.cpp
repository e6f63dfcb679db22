// Containment of requested paths and the per-client statistics updates.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "common/runtime/paths.h"
#include "tests/unit/server/test_support.h"

namespace fenwary::server {
namespace {

using testing::CaptureLog;
using testing::Rows;
using testing::Stats;

// Sets only the config, the logger and the gateway database on the server. db stays null for the
// containment tests, which never reach it.
std::unique_ptr<HTTPServer> MakeServer(std::string downloadPath, std::shared_ptr<CaptureLog> log,
                                       dal::GatewayDbPtr db = nullptr) {
  auto cfg = std::make_shared<model::Config>();
  cfg->DownloadPath = std::move(downloadPath);
  auto s = std::make_unique<HTTPServer>();
  s->Cfg = cfg;
  s->Logger = std::move(log);
  s->DBGatewayHandle = std::move(db);
  return s;
}

// dir is the configured download path, path is the requested one, and allowed is the expected
// verdict.
struct AccessCase {
  std::string dir;
  std::string path;
  bool allowed;
};

class AccessTest : public ::testing::TestWithParam<AccessCase> {};

TEST_P(AccessTest, Containment) {
  const AccessCase& c = GetParam();
  auto log = std::make_shared<CaptureLog>();
  auto s = MakeServer(c.dir, log);
  EXPECT_EQ(s->isResourceAccessAllowed(c.path), c.allowed) << c.dir << " " << c.path;
  // The "Blocking the access." line must appear exactly when a request is refused, and never for
  // an allowed one.
  EXPECT_EQ(log->Has("Blocking the access."), !c.allowed);
}

// Absolute form of the working directory, used to build absolute requests against the relative
// download folder "dl".
std::string Cwd() { return paths::Abs("."); }

// Both sides are compared after ".", ".." and doubled slashes are cleaned out. Containment is by
// whole path component, so /data/dl2 is outside /data/dl, while the folder itself counts as
// inside. "/" admits every path. A ".." that climbs out and back in, as in /data/dl/x/../../dl/y,
// is allowed. A relative folder is resolved against the working directory, and so are relative
// requests, which is why "x" is outside "dl".
INSTANTIATE_TEST_SUITE_P(
    Table, AccessTest,
    ::testing::Values(AccessCase{"/data/dl", "/data/dl", true},
                      AccessCase{"/data/dl", "/data/dl/MD5/abc/pkg.dmg", true},
                      AccessCase{"/data/dl", "/data/dl2/x", false},
                      AccessCase{"/data/dl", "/data/dl2", false},
                      AccessCase{"/data/dl", "/data", false},
                      AccessCase{"/data/dl", "/data/dl/../dl2/x", false},
                      AccessCase{"/data/dl", "/data/dl/x/../../dl/y", true},
                      AccessCase{"/data/dl", "/etc/hosts", false},
                      AccessCase{"/data/dl/", "/data/dl/x", true},
                      AccessCase{"/data//dl/.", "/data/dl/x", true},
                      AccessCase{"/", "/etc/hosts", true},
                      AccessCase{"/", "/", true},
                      AccessCase{"dl", Cwd() + "/dl/x", true},
                      AccessCase{"dl", "dl/x", true},
                      AccessCase{"dl", Cwd() + "/dl2", false},
                      AccessCase{"dl", "x", false}));

TEST(AccessTest, WarnLineNamesPathCleanFormAndFolder) {
  auto log = std::make_shared<CaptureLog>();
  auto s = MakeServer("/data//dl", log);
  // Two ".." steps climb out of /data/dl, so the cleaned form is /etc/hosts.
  EXPECT_FALSE(s->isResourceAccessAllowed("/data/dl/../../etc//hosts"));
  // The warning gives the raw request, its cleaned form, and the folder in cleaned form: /data//dl
  // appears as /data/dl.
  EXPECT_TRUE(log->Has(
      "WARN GATEWAY-PLUGIN Requested path /data/dl/../../etc//hosts resolves to /etc/hosts , which "
      "is outside the gateway download directory /data/dl . Blocking the access."))
      << log->Dump();
}

class ClientStatsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid plus a per-fixture counter gives each test its own folder and database file, so
    // tests in separate processes and successive tests in one process do not share state.
    dir_ = std::filesystem::temp_directory_path() /
           ("gw-stats-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    std::filesystem::create_directories(dir_);
    db_ = testing::MakeClientDb((dir_ / "gateway_db.db").string());
    server_ = MakeServer("/dl", std::make_shared<CaptureLog>(), db_);
  }
  void TearDown() override {
    // The server is dropped first because it holds db_. Both are released before the folder is
    // removed.
    server_.reset();
    db_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  static inline int counter_ = 0;
  std::filesystem::path dir_;
  dal::GatewayDbPtr db_;
  std::unique_ptr<HTTPServer> server_;
};

TEST_F(ClientStatsTest, AdditionsAccumulateAndStampTheTime) {
  const Time before = Time::Now();
  // A false Error means success. The two additions of 100 and 250 must sum to 350. Each stamp must
  // be no earlier than the one before it and no later than now.
  ASSERT_FALSE(server_->updateTotalBytesServedToClient("E", 100));
  const Time first = Stats(*db_, "E").LastRequestedTimeStampUTC;
  ASSERT_FALSE(server_->updateTotalBytesServedToClient("E", 250));
  const auto stats = Stats(*db_, "E");
  EXPECT_EQ(stats.TotalBytesServed, 350);
  EXPECT_GE(first, before);
  EXPECT_GE(stats.LastRequestedTimeStampUTC, first);
  EXPECT_LE(stats.LastRequestedTimeStampUTC, Time::Now());
}

TEST_F(ClientStatsTest, NewEndpointGetsItsRecordAndRequestTimeKeepsTotal) {
  // A request-time update creates a missing record with a total of 0 and a non-zero time.
  ASSERT_FALSE(server_->updateClientsLastRequestedTime("new"));
  EXPECT_EQ(Stats(*db_, "new").TotalBytesServed, 0);
  EXPECT_FALSE(Stats(*db_, "new").LastRequestedTimeStampUTC.IsZero());
  // The empty endpoint ID is its own key, distinct from "new". It ends with a total of 7, and the
  // table holds exactly two rows.
  ASSERT_FALSE(server_->updateTotalBytesServedToClient("", 7));  // no header: empty endpoint ID
  ASSERT_FALSE(server_->updateClientsLastRequestedTime(""));
  EXPECT_EQ(Stats(*db_, "").TotalBytesServed, 7);
  EXPECT_EQ(Rows(*db_), 2u);
}

TEST_F(ClientStatsTest, CountsWaitForADatabaseThatCannotBeOpened) {
  // A database file that cannot be opened: its folder does not exist.
  auto cfg = std::make_shared<model::Config>();
  auto broken = dal::NewGatewayDb(
      nullptr, sqlite::NewService(sqlite::Config{(dir_ / "missing" / "db.db").string()}), cfg);
  server_->DBGatewayHandle = broken;
  // The addition reports no error even though the database cannot be opened. The failure appears
  // only from FlushClientStatistics, and it is not a not-found error. Opening must not create the
  // missing folder.
  ASSERT_FALSE(server_->updateTotalBytesServedToClient("E", 5));  // the reply does not wait for it
  Error err = broken->FlushClientStatistics();
  ASSERT_TRUE(err);
  EXPECT_FALSE(err.IsNotFound()) << err.Text();
  EXPECT_FALSE(std::filesystem::exists(dir_ / "missing"));
}

TEST_F(ClientStatsTest, UndecodableStatisticsKeepsItsText) {
  // Statistics text that is not JSON is left exactly as stored. The later addition neither
  // overwrites it nor reports an error.
  ASSERT_FALSE(db_->UpdateClientStatistics(gateway::ClientDetails{"E", "{not json"}));
  EXPECT_FALSE(server_->updateTotalBytesServedToClient("E", 5));
  EXPECT_EQ(db_->GetClientStatistics("E").value().Statistics, "{not json");
}

TEST_F(ClientStatsTest, ConcurrentAdditionsAreNotLost) {
  constexpr int kThreads = 4, kEach = 10;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        EXPECT_FALSE(server_->updateTotalBytesServedToClient("E", 10));
        EXPECT_FALSE(server_->updateClientsLastRequestedTime("E"));
        EXPECT_FALSE(server_->updateTotalBytesServedToClient("other", 1));
      }
    });
  }
  for (auto& t : ts) t.join();
  // 4 threads × 10 rounds × 10 bytes gives 400 for "E", and 4 × 10 × 1 gives 40 for "other". A
  // lost read-modify-write would give less, and the interleaved request-time updates for "E" must
  // not reset its total.
  EXPECT_EQ(Stats(*db_, "E").TotalBytesServed, kThreads * kEach * 10);
  EXPECT_EQ(Stats(*db_, "other").TotalBytesServed, kThreads * kEach);
}

}  // namespace
}  // namespace fenwary::server
