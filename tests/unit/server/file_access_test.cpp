// Containment of requested paths and the per-client statistics updates.
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "common/runtime/paths.h"
#include "tests/unit/server/test_support.h"

namespace fenwary::server {
namespace {

using testing::FakeGatewayDb;
using testing::FakeLog;

std::unique_ptr<HTTPServer> MakeServer(std::string downloadPath, std::shared_ptr<FakeLog> log,
                                       std::shared_ptr<FakeGatewayDb> db = nullptr) {
  auto cfg = std::make_shared<model::Config>();
  cfg->DownloadPath = std::move(downloadPath);
  auto s = std::make_unique<HTTPServer>();
  s->Cfg = cfg;
  s->Logger = std::move(log);
  s->DBGatewayHandle = std::move(db);
  return s;
}

struct AccessCase {
  std::string dir;
  std::string path;
  bool allowed;
};

class AccessTest : public ::testing::TestWithParam<AccessCase> {};

TEST_P(AccessTest, Containment) {
  const AccessCase& c = GetParam();
  auto log = std::make_shared<FakeLog>();
  auto s = MakeServer(c.dir, log);
  EXPECT_EQ(s->isResourceAccessAllowed(c.path), c.allowed) << c.dir << " " << c.path;
  EXPECT_EQ(log->Has("Blocking the access."), !c.allowed);
}

std::string Cwd() { return paths::Abs("."); }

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
  auto log = std::make_shared<FakeLog>();
  auto s = MakeServer("/data//dl", log);
  EXPECT_FALSE(s->isResourceAccessAllowed("/data/dl/../../etc//hosts"));
  EXPECT_TRUE(log->Has(
      "WARN GATEWAY-PLUGIN Requested path /data/dl/../../etc//hosts resolves to /etc/hosts , which "
      "is outside the gateway download directory /data/dl . Blocking the access."))
      << log->Dump();
}

TEST(ClientStatsTest, AdditionsAccumulateAndStampTheTime) {
  auto db = std::make_shared<FakeGatewayDb>();
  auto s = MakeServer("/dl", std::make_shared<FakeLog>(), db);
  const Time before = Time::Now();
  ASSERT_FALSE(s->updateTotalBytesServedToClient("E", 100));
  const Time first = db->Stats("E").LastRequestedTimeStampUTC;
  ASSERT_FALSE(s->updateTotalBytesServedToClient("E", 250));
  const auto stats = db->Stats("E");
  EXPECT_EQ(stats.TotalBytesServed, 350);
  EXPECT_GE(first, before);
  EXPECT_GE(stats.LastRequestedTimeStampUTC, first);
  EXPECT_LE(stats.LastRequestedTimeStampUTC, Time::Now());
}

TEST(ClientStatsTest, NewEndpointGetsItsRecordAndRequestTimeKeepsTotal) {
  auto db = std::make_shared<FakeGatewayDb>();
  auto s = MakeServer("/dl", std::make_shared<FakeLog>(), db);
  ASSERT_FALSE(s->updateClientsLastRequestedTime("new"));
  EXPECT_EQ(db->Stats("new").TotalBytesServed, 0);
  EXPECT_FALSE(db->Stats("new").LastRequestedTimeStampUTC.IsZero());
  ASSERT_FALSE(s->updateTotalBytesServedToClient("", 7));  // absent header: empty endpoint ID
  ASSERT_FALSE(s->updateClientsLastRequestedTime(""));
  EXPECT_EQ(db->Stats("").TotalBytesServed, 7);
  EXPECT_EQ(db->Rows(), 2u);
}

TEST(ClientStatsTest, ReadFailureIsReturnedAndNothingWritten) {
  auto db = std::make_shared<FakeGatewayDb>();
  db->failGet = Error::New("database is locked");
  auto s = MakeServer("/dl", std::make_shared<FakeLog>(), db);
  Error err = s->updateTotalBytesServedToClient("E", 5);
  EXPECT_EQ(err.Text(), "database is locked");
  EXPECT_EQ(db->Rows(), 0u);
}

TEST(ClientStatsTest, UndecodableStatisticsIsAnError) {
  auto db = std::make_shared<FakeGatewayDb>();
  ASSERT_FALSE(db->UpdateClientStatistics(gateway::ClientDetails{"E", "{not json"}));
  auto s = MakeServer("/dl", std::make_shared<FakeLog>(), db);
  EXPECT_TRUE(s->updateTotalBytesServedToClient("E", 5));
  EXPECT_EQ(db->GetClientStatistics("E").value().Statistics, "{not json");
}

TEST(ClientStatsTest, ConcurrentAdditionsAreNotLost) {
  auto db = std::make_shared<FakeGatewayDb>();
  db->pause = std::chrono::microseconds(200);
  auto s = MakeServer("/dl", std::make_shared<FakeLog>(), db);
  constexpr int kThreads = 8, kEach = 25;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        EXPECT_FALSE(s->updateTotalBytesServedToClient("E", 10));
        EXPECT_FALSE(s->updateClientsLastRequestedTime("E"));
        EXPECT_FALSE(s->updateTotalBytesServedToClient("other", 1));
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(db->Stats("E").TotalBytesServed, kThreads * kEach * 10);
  EXPECT_EQ(db->Stats("other").TotalBytesServed, kThreads * kEach);
}

}  // namespace
}  // namespace fenwary::server
