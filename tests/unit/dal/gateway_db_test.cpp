/*
 * Tests the gateway's package and client-statistics store, built by NewGatewayDb over a
 * HookedService that wraps a real sqlite service on a new file in a temporary directory of its own
 * for each test. The hooks let a test make AddAll, CreateTable or Close return an error or throw.
 * Raw opens the same file directly, to seed old tables, count columns or add triggers behind the
 * store's back. The package tests cover Init's rebuild of an existing table, AddAll's
 * replace-or-keep behaviour and generation-checked sync. HeldCountsTest covers client request
 * counts held in memory and written to the file by a flush or by the other client-row operations.
 */
#include "src/dal/gateway_db_impl.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <SQLiteCpp/Database.h>
#include <atomic>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <thread>

#include "tests/support/capture_log.h"

namespace fenwary::dal {
namespace {

using sqlite::Target;
using sqlite::Value;

// Passes every call to a real service; selected calls can fail or throw.
class HookedService final : public sqlite::Service {
 public:
  explicit HookedService(sqlite::ServicePtr real) : real_(std::move(real)) {}
  // A hook that returns a set Error replaces the result, and a throw propagates to the caller.
  // onCreateTable and onAddAll run first and skip the real call when they fail; onClose runs after
  // the real close.
  std::function<Error()> onCreateTable, onAddAll, onClose;
  // Counts every CreateTable call, including those whose hook fails or throws.
  int createTableCalls = 0;

  Error Add(const Target& r) override { return real_->Add(r); }
  Error AddAll(const Target& l) override {
    if (onAddAll) {
      if (auto e = onAddAll()) return e;
    }
    return real_->AddAll(l);
  }
  Error Close() override {
    // The real close always happens first, so the file is closed even when onClose reports an
    // error.
    Error real = real_->Close();
    if (onClose) {
      if (auto e = onClose()) return e;
    }
    return real;
  }
  int64_t Count(const std::string& t) override { return real_->Count(t); }
  Error CreateTable(const Target& r) override {
    ++createTableCalls;
    if (onCreateTable) {
      if (auto e = onCreateTable()) return e;
    }
    return real_->CreateTable(r);
  }
  Error Delete(const Target& r) override { return real_->Delete(r); }
  Error DeleteWhere(const std::string& c, const Value& a, const Target& r) override { return real_->DeleteWhere(c, a, r); }
  Error Execute(const Target& o, const std::string& s, const std::vector<Value>& a) override { return real_->Execute(o, s, a); }
  Error First(const Target& o, const sqlite::Where& w) override { return real_->First(o, w); }
  Error FirstOrCreate(const sqlite::Where& w, const Target& o) override { return real_->FirstOrCreate(w, o); }
  Error Get(int64_t l, const Target& o) override { return real_->Get(l, o); }
  Error GetWhere(int64_t l, const std::string& c, const Value& a, const Target& o) override { return real_->GetWhere(l, c, a, o); }
  Error GetWhereObject(const Target& c, const Target& o) override { return real_->GetWhereObject(c, o); }
  Error GetWhereOrderBy(int64_t l, const std::string& ord, const std::string& c, const Value& a, const Target& o) override {
    return real_->GetWhereOrderBy(l, ord, c, a, o);
  }
  Error GetWhereOrderByWithMultipleArgs(int64_t l, const std::string& ord, const Target& o, const std::string& c,
                                        const std::vector<Value>& a) override {
    return real_->GetWhereOrderByWithMultipleArgs(l, ord, o, c, a);
  }
  Error Init() override { return real_->Init(); }
  Error Set(const Target& r) override { return real_->Set(r); }
  Error SetWhere(const std::string& c, const Value& a, const Target& r) override { return real_->SetWhere(c, a, r); }
  Error Update(const Target& r) override { return real_->Update(r); }
  Error InTransaction(const std::function<Error()>& body) override { return real_->InTransaction(body); }

 private:
  sqlite::ServicePtr real_;
};

// The download path matches cfg->DownloadPath, which SetUp sets to "/dl".
PackageDetails Pkg(std::string loc, std::string checksum = "c1") {
  PackageDetails p;
  p.Checksum = std::move(checksum);
  p.HashAlgorithm = "MD5";
  p.FileLocation = std::move(loc);
  p.DownloadPath = "/dl";
  p.Status = "Downloaded";
  return p;
}

std::vector<std::string> Locations(const std::vector<PackageDetails>& l) {
  std::vector<std::string> out;
  for (const auto& p : l) out.push_back(p.FileLocation);
  // Sorted, so the comparisons don't depend on the order in which the store returns rows.
  std::sort(out.begin(), out.end());
  return out;
}

class GatewayDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid plus a per-process counter gives each test its own directory, e.g.
    // gatewaydb-test-4242-0, then -1. remove_all clears anything left from an earlier run.
    static std::atomic<int> n{0};
    dir = std::filesystem::temp_directory_path() /
          ("gatewaydb-test-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    path = (dir / "gateway_db.db").string();
    // Set before NewGatewayDb. Test 295 relies on it to fill in empty download paths and to prefix
    // relative locations.
    cfg->DownloadPath = "/dl";
    hooked = std::make_shared<HookedService>(sqlite::NewService({path}));
    db = NewGatewayDb(log, hooked, cfg);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // Each call opens a separate connection, closed when the object goes out of scope. OPEN_CREATE
  // lets a test seed the file before Init has run.
  SQLite::Database Raw() { return SQLite::Database(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE); }

  std::filesystem::path dir;
  std::string path;
  std::shared_ptr<model::Config> cfg = std::make_shared<model::Config>();
  std::shared_ptr<testsupport::CaptureLog> log = std::make_shared<testsupport::CaptureLog>();
  std::shared_ptr<HookedService> hooked;
  GatewayDbPtr db;
};

TEST_F(GatewayDbTest, FirstRunCreatesFileWithBothTables) {
  // SetUp creates only the directory, so this Init is the one that creates the file.
  ASSERT_FALSE(std::filesystem::exists(path));
  ASSERT_FALSE(db->Init());
  auto raw = Raw();
  EXPECT_TRUE(raw.tableExists("package_details"));
  EXPECT_TRUE(raw.tableExists("client_details"));
  auto recs = db->GetAllPackageRecords({});
  ASSERT_TRUE(recs.ok());
  EXPECT_TRUE(recs->empty());
}

TEST_F(GatewayDbTest, InitRebuildDropsEmptyChecksumsFillsPathsAndKeepsClients) {
  {
    auto raw = Raw();
    // An older table: one column more, one row without checksum, one without download path.
    raw.exec(
        "CREATE TABLE package_details (checksum varchar(255), file_location varchar(255), status varchar(255), "
        "download_path varchar(255), legacy text, PRIMARY KEY (file_location))");
    raw.exec("INSERT INTO package_details VALUES ('', '/dl/empty', 'Downloaded', '/dl', 'x')");
    raw.exec("INSERT INTO package_details VALUES ('c1', 'x/y.pkg', 'Downloaded', '', 'x')");
    raw.exec("INSERT INTO package_details VALUES ('c2', '/dl/MD5/c2/z.pkg', 'Blacklisted', '/dl', 'x')");
    raw.exec("CREATE TABLE client_details (endpoint_id varchar(255), statistics varchar(255), PRIMARY KEY (endpoint_id))");
    raw.exec("INSERT INTO client_details VALUES ('ep1', '{}')");
  }
  ASSERT_FALSE(db->Init());
  auto recs = db->GetAllPackageRecords({});
  ASSERT_TRUE(recs.ok());
  // The row with the empty checksum is gone, and the relative location "x/y.pkg" becomes
  // "/dl/x/y.pkg".
  EXPECT_EQ(Locations(recs.value()), (std::vector<std::string>{"/dl/MD5/c2/z.pkg", "/dl/x/y.pkg"}));
  for (const auto& r : recs.value()) EXPECT_EQ(r.DownloadPath, "/dl");
  auto raw = Raw();
  // After the rebuild the table has 17 columns, whatever the old table had.
  EXPECT_EQ(raw.execAndGet("SELECT count(*) FROM pragma_table_info('package_details')").getInt(), 17);
  EXPECT_EQ(raw.execAndGet("SELECT count(*) FROM package_details WHERE checksum = ''").getInt(), 0);
  EXPECT_EQ(raw.execAndGet("SELECT count(*) FROM client_details").getInt(), 1);
}

TEST_F(GatewayDbTest, InterruptedRebuildKeepsThePreviousTable) {
  ASSERT_FALSE(db->Init());
  ASSERT_FALSE(db->AddAllPackageRecords({Pkg("/dl/a"), Pkg("/dl/b")}, {}));
  // Makes the copy step of the second Init's rebuild fail. The error text starts with the records
  // it tried to save, "{c1 MD5".
  hooked->onAddAll = [] { return Error::New("disk full"); };
  Error err = db->Init();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("failed to add memory records in PackageDetails, Error: Failed to save packages: [{c1 MD5", 0), 0u)
      << err.Text();
  hooked->onAddAll = nullptr;
  // Both earlier rows are still there, so a failed rebuild leaves the previous table in place.
  EXPECT_EQ(Locations(db->GetAllPackageRecords({}).value()), (std::vector<std::string>{"/dl/a", "/dl/b"}));
}

TEST_F(GatewayDbTest, AddAllReplacesRowsOrKeepsThemOnFailure) {
  ASSERT_FALSE(db->Init());
  ASSERT_FALSE(db->AddAllPackageRecords({Pkg("/dl/a"), Pkg("/dl/b")}, {}));
  // The call succeeds even with two records for /dl/c: a and b are replaced, and only one /dl/c
  // row remains, holding the first record's checksum.
  ASSERT_FALSE(db->AddAllPackageRecords({Pkg("/dl/c"), Pkg("/dl/c", "dup")}, {}));
  auto recs = db->GetAllPackageRecords({}).value();
  ASSERT_EQ(Locations(recs), std::vector<std::string>{"/dl/c"});
  EXPECT_EQ(recs[0].Checksum, "c1");

  hooked->onAddAll = [] { return Error::New("no space"); };
  Error err = db->AddAllPackageRecords({Pkg("/dl/d")}, {});
  ASSERT_TRUE(err);
  // The failed records are listed field by field, with zero times printed as 0001-01-01 UTC, and
  // then the hook's text.
  EXPECT_EQ(err.Text(), "Failed to save packages: [{c1 MD5   0 /dl/d 0001-01-01 00:00:00 +0000 UTC 0001-01-01 00:00:00 +0000 UTC Downloaded 0 0 false  0   /dl}]. Error no space");
  hooked->onAddAll = nullptr;
  // The failed replace left the previous set untouched.
  EXPECT_EQ(Locations(db->GetAllPackageRecords({}).value()), std::vector<std::string>{"/dl/c"});
}

TEST_F(GatewayDbTest, SyncWritesChangesOnlyOnTheCurrentGeneration) {
  ASSERT_FALSE(db->Init());
  // The first sync passes no generation, and its result is the generation the next sync must
  // present.
  auto g1 = db->SyncPackageRecords({Pkg("/dl/a"), Pkg("/dl/b"), Pkg("/dl/c")}, {}, std::nullopt);
  ASSERT_TRUE(g1.ok());
  PackageDetails b2 = Pkg("/dl/b", "c9");
  // Upserts b (checksum c9) and d and deletes /dl/c. The empty location deletes nothing, and a is
  // left as it was.
  auto g2 = db->SyncPackageRecords({b2, Pkg("/dl/d")}, {"/dl/c", ""}, g1.value());
  ASSERT_TRUE(g2.ok()) << g2.error().Text();
  auto rows = db->GetAllPackageRecords({}).value();
  EXPECT_EQ(Locations(rows), (std::vector<std::string>{"/dl/a", "/dl/b", "/dl/d"}));
  for (const auto& r : rows) {
    if (r.FileLocation == "/dl/b") {
      EXPECT_EQ(r.Checksum, "c9");
    }
  }
  // Any other write of the package table makes the old generation stale.
  ASSERT_FALSE(db->AddAllPackageRecords({Pkg("/dl/x")}, {}));
  // g2 was issued before the AddAll above. The sync is refused and writes nothing, so only
  // AddAll's /dl/x remains.
  auto stale = db->SyncPackageRecords({Pkg("/dl/y")}, {}, g2.value());
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error().Text(), std::string(ErrStaleGeneration));
  EXPECT_TRUE(stale.error().IsStale());
  EXPECT_EQ(Locations(db->GetAllPackageRecords({}).value()), std::vector<std::string>{"/dl/x"});
}

TEST_F(GatewayDbTest, ClientStatisticsRows) {
  ASSERT_FALSE(db->Init());
  auto missing = db->GetClientStatistics("ep1");
  // A missing endpoint gives a NotFound error and also a value: an empty ClientDetails.
  ASSERT_TRUE(missing.error().IsNotFound()) << missing.error().Text();
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing.value(), ClientDetails{});

  ASSERT_FALSE(db->DeleteAllClientStats());  // empty table
  ASSERT_FALSE(db->AddClientStatistics({"ep1", "s1"}));
  // A second Add for ep1 fails, and the first row's "s1" is kept.
  EXPECT_TRUE(db->AddClientStatistics({"ep1", "again"}));  // same endpoint: refused
  EXPECT_EQ(db->GetClientStatistics("ep1").value(), (ClientDetails{"ep1", "s1"}));
  ASSERT_FALSE(db->UpdateClientStatistics({"ep1", "s2"}));
  // Update overwrites ep1 and creates ep2, which did not exist, leaving two rows.
  ASSERT_FALSE(db->UpdateClientStatistics({"ep2", "t1"}));
  auto all = db->GetAllClientStatistics();
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 2u);
  EXPECT_EQ(db->GetClientStatistics("ep1").value(), (ClientDetails{"ep1", "s2"}));
  ASSERT_FALSE(db->DeleteAllClientStats());
  EXPECT_TRUE(db->GetAllClientStatistics()->empty());
}

TEST_F(GatewayDbTest, ReportedRowOfTheEmptyEndpointIsDeletedAlone) {
  ASSERT_FALSE(db->Init());
  gateway::ClientStatistics one;
  one.TotalBytesServed = 10;
  ClientDetails empty{"", ""}, ep1{"ep1", ""};
  ASSERT_FALSE(empty.SetStatistics(one));
  ASSERT_FALSE(ep1.SetStatistics(one));
  ASSERT_FALSE(db->UpdateClientStatistics(empty));
  ASSERT_FALSE(db->UpdateClientStatistics(ep1));

  // Only the row with the empty endpoint is deleted. ep1, whose statistics are the same, stays.
  ASSERT_FALSE(db->DeleteReportedClientStats({empty}));
  auto all = db->GetAllClientStatistics();
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all.value(), std::vector<ClientDetails>{ep1});
}

TEST_F(GatewayDbTest, InitCrashIsRetriedOnceThenReported) {
  int crashes = 1;
  // Throws on the first CreateTable only: crashes goes from 1 to 0 and then below. Init still
  // succeeds, and the crash is logged.
  hooked->onCreateTable = [&]() -> Error {
    if (crashes-- > 0) throw std::runtime_error("bad table");
    return {};
  };
  ASSERT_FALSE(db->Init());
  EXPECT_TRUE(log->Has("InitFailed init: crashed with : bad table error and trace is : "));
  // The lock was released and the store closed: other operations work.
  ASSERT_FALSE(db->AddClientStatistics({"ep", "s"}));

  // Reset so that the count below covers only this Init.
  hooked->createTableCalls = 0;
  hooked->onCreateTable = []() -> Error { throw std::runtime_error("always"); };
  Error err = db->Init();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("always"), std::string::npos);
  // A throw on every attempt ends after exactly two CreateTable calls, and Init returns an error
  // carrying the exception's text.
  EXPECT_EQ(hooked->createTableCalls, 2);
}

TEST_F(GatewayDbTest, OpenAndCloseFailures) {
  // Close reports "busy" after the real close. Init and later operations still succeed, and the
  // error appears only in the log.
  hooked->onClose = [] { return Error::New("busy"); };
  ASSERT_FALSE(db->Init());
  ASSERT_FALSE(db->AddClientStatistics({"ep", "s"}));
  EXPECT_TRUE(log->Has("FailedToCloseCnnection failed to close connection for ../db/gateway_db.db storage; busy"));

  // The directory does not exist, so the database cannot be opened. Init's error starts with the
  // create-table text wrapping the open failure, and other operations return the open failure
  // itself.
  auto missingDir = NewGatewayDb(log, sqlite::NewService({(dir / "nope" / "x.db").string()}), cfg);
  Error err = missingDir->Init();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("failed to Create Table PackageDetails table not exist case, Error: failed to initilaize database connection", 0), 0u)
      << err.Text();
  Error open = missingDir->AddClientStatistics({"ep", "s"});
  EXPECT_EQ(open.Text().rfind("failed to initilaize database connection", 0), 0u) << open.Text();
}

// Client counts held in memory: what the file holds, read past the object.
class HeldCountsTest : public GatewayDbTest {
 protected:
  void SetUp() override {
    GatewayDbTest::SetUp();
    // Every HeldCountsTest starts with Init done, so both tables exist.
    ASSERT_FALSE(db->Init());
  }

  // endpoint -> total bytes of the rows on disk.
  std::map<std::string, int64_t> OnDisk() {
    // Reads through its own connection and never through db, so counts still held in memory do not
    // show. A row whose statistics don't decode maps to -1.
    std::map<std::string, int64_t> out;
    auto raw = Raw();
    SQLite::Statement q(raw, "SELECT endpoint_id, statistics FROM client_details");
    while (q.executeStep()) {
      auto stats = ClientDetails{q.getColumn(0).getString(), q.getColumn(1).getString()}.GetStatistics();
      out[q.getColumn(0).getString()] = stats.ok() ? stats->TotalBytesServed : -1;
    }
    return out;
  }

  // Inserts and updates of client rows fail until Heal().
  void BreakWrites() {
    // The triggers abort every INSERT and UPDATE on client_details with "injected write failure",
    // while reads and deletes still work. Heal drops both triggers, so call it only after
    // BreakWrites.
    auto raw = Raw();
    for (const char* op : {"INSERT", "UPDATE"}) {
      raw.exec(std::string("CREATE TRIGGER no_") + op + " BEFORE " + op +
               " ON client_details BEGIN SELECT RAISE(ABORT, 'injected write failure'); END");
    }
  }
  void Heal() {
    auto raw = Raw();
    raw.exec("DROP TRIGGER no_INSERT");
    raw.exec("DROP TRIGGER no_UPDATE");
  }

  // value() throws if the row is missing or its statistics don't decode.
  gateway::ClientStatistics Row(const std::string& id) { return db->GetClientStatistics(id).value().GetStatistics().value(); }
};

TEST_F(HeldCountsTest, EveryReaderSeesCountsAtOnceAndOneWriteStoresThem) {
  const Time t1 = Time::FromUnix(1700000000), t2 = Time::FromUnix(1700000100);
  ASSERT_FALSE(db->CountClientRequest("a", 100, t1));
  ASSERT_FALSE(db->CountClientRequest("a", 250, t2));
  // The total is 100 + 250 + 0 = 350. The time stays t2, because t1 is earlier.
  ASSERT_FALSE(db->CountClientRequest("a", 0, t1));  // an earlier time does not go back
  ASSERT_FALSE(db->CountClientRequest("", 7, t1));
  EXPECT_TRUE(OnDisk().empty());  // nothing written per request

  // Reading through db returns the held counts, and the OnDisk check after it shows that reading
  // also wrote them.
  EXPECT_EQ(Row("a"), (gateway::ClientStatistics{350, t2}));
  // The empty endpoint is held and written like any other.
  EXPECT_EQ(OnDisk(), (std::map<std::string, int64_t>{{"", 7}, {"a", 350}}));

  // Counts add to stored rows, also through each other client-row operation.
  ASSERT_FALSE(db->CountClientRequest("a", 1, t2));
  // GetAllClientStatistics also stores the held 1, so a becomes 350 + 1 = 351.
  EXPECT_EQ(db->GetAllClientStatistics()->size(), 2u);
  ASSERT_FALSE(db->CountClientRequest("b", 5, t2));
  ASSERT_FALSE(db->FlushClientStatistics());
  EXPECT_EQ(OnDisk(), (std::map<std::string, int64_t>{{"", 7}, {"a", 351}, {"b", 5}}));
  ASSERT_FALSE(db->CountClientRequest("b", 5, t2));
  ASSERT_FALSE(db->DeleteAllClientStats());  // counted before the delete: deleted with it
  EXPECT_TRUE(db->GetAllClientStatistics()->empty());
}

TEST_F(HeldCountsTest, CountsAfterAReportAreKeptWhenItIsCleared) {
  const Time t = Time::FromUnix(1700000000);
  ASSERT_FALSE(db->CountClientRequest("a", 100, t));
  // The report sees a = 100. The counts made after it must survive the delete below.
  auto reported = db->GetAllClientStatistics();
  ASSERT_TRUE(reported.ok());
  ASSERT_FALSE(db->CountClientRequest("a", 30, t));
  ASSERT_FALSE(db->CountClientRequest("b", 4, t));
  // Only what was reported is removed. The later a 30 and b 4 are written as new rows.
  ASSERT_FALSE(db->DeleteReportedClientStats(reported.value()));
  EXPECT_EQ(OnDisk(), (std::map<std::string, int64_t>{{"a", 30}, {"b", 4}}));
}

TEST_F(HeldCountsTest, FailedWriteKeepsTheCountsForTheNextOne) {
  const Time t = Time::FromUnix(1700000000);
  BreakWrites();
  ASSERT_FALSE(db->CountClientRequest("a", 10, t));
  Error err = db->FlushClientStatistics();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("injected write failure"), std::string::npos) << err.Text();
  // The log gives the number of clients whose counts were kept.
  EXPECT_TRUE(log->Has("ErrClientStats Failed to write the statistics of 1 clients, kept for the next write"));
  // Readers still get what is stored; the count waits.
  EXPECT_TRUE(db->GetAllClientStatistics()->empty());
  ASSERT_FALSE(db->CountClientRequest("a", 5, t));
  ASSERT_FALSE(db->CountClientRequest("b", 1, t));
  // Writes are still broken, so this flush fails as well and the counts stay held.
  EXPECT_TRUE(db->FlushClientStatistics());
  Heal();
  ASSERT_FALSE(db->FlushClientStatistics());
  // a's failed 10 plus the later 5 gives 15. Nothing was lost across the two failed flushes.
  EXPECT_EQ(OnDisk(), (std::map<std::string, int64_t>{{"a", 15}, {"b", 1}}));
}

TEST_F(HeldCountsTest, UndecodableRowKeepsItsTextAndTheOthersAreWritten) {
  const Time t = Time::FromUnix(1700000000);
  // A row whose statistics text is not JSON.
  ASSERT_FALSE(db->UpdateClientStatistics({"bad", "{not json"}));
  ASSERT_FALSE(db->CountClientRequest("bad", 5, t));
  ASSERT_FALSE(db->CountClientRequest("good", 3, t));
  ASSERT_FALSE(db->FlushClientStatistics());
  // The undecodable text is left as it was, and the held 5 for "bad" is not merged into it.
  EXPECT_EQ(db->GetClientStatistics("bad").value().Statistics, "{not json");
  EXPECT_EQ(Row("good").TotalBytesServed, 3);
  EXPECT_TRUE(log->Has("ErrClientStats Failed to update clients TotalBytesServed, endpointID: bad, error: "));
  // Dropped, not retried on every write.
  ASSERT_FALSE(db->UpdateClientStatistics({"bad", "{}"}));
  // The total is 0 after the row is overwritten, so the 5 held for "bad" was discarded after the
  // failed merge.
  EXPECT_EQ(Row("bad").TotalBytesServed, 0);
}

TEST_F(HeldCountsTest, ConcurrentCountsOfManyClientsSumExactly) {
  constexpr int kThreads = 6, kEach = 300, kClients = 40;
  std::atomic<bool> done{false};
  // Writes and reads race with the counting.
  std::thread writer([&] {
    while (!done) {
      EXPECT_FALSE(db->FlushClientStatistics());
      EXPECT_TRUE(db->GetAllClientStatistics().ok());
    }
  });
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // The 1800 requests cycle over ep0..ep39, 45 per client. At 3 bytes each, every client
        // should total 135.
        const std::string id = "ep" + std::to_string((t * kEach + i) % kClients);
        EXPECT_FALSE(db->CountClientRequest(id, 3, Time::Now()));
      }
    });
  }
  for (auto& t : ts) t.join();
  done = true;
  writer.join();
  ASSERT_FALSE(db->FlushClientStatistics());
  const auto disk = OnDisk();
  ASSERT_EQ(disk.size(), static_cast<size_t>(kClients));
  for (const auto& [id, total] : disk) EXPECT_EQ(total, kThreads * kEach / kClients * 3) << id;
}

TEST_F(HeldCountsTest, FullMemoryWritesOutAndRefusesOnlyWhenThatFails) {
  const Time t = Time::FromUnix(1700000000);
  constexpr int kHeld = 10000;  // the bound of held endpoints
  BreakWrites();
  // All 10000 endpoints are held in memory, because every write fails.
  for (int i = 0; i < kHeld; ++i) ASSERT_FALSE(db->CountClientRequest("ep" + std::to_string(i), 1, t));
  // A new endpoint with memory full forces a write, and because that write fails the request is
  // refused.
  Error refused = db->CountClientRequest("one-more", 1, t);
  ASSERT_TRUE(refused);  // the request's own count is not made
  ASSERT_FALSE(db->CountClientRequest("ep0", 1, t));  // held endpoints still count
  Heal();
  // With writes healed, the full memory is written out and "last" is then counted, giving 10001
  // rows with ep0 at 1 + 1 = 2.
  ASSERT_FALSE(db->CountClientRequest("last", 1, t));  // writes everything held
  auto disk = OnDisk();
  EXPECT_EQ(disk.size(), static_cast<size_t>(kHeld + 1));
  EXPECT_EQ(disk.count("one-more"), 0u);
  EXPECT_EQ(disk["ep0"], 2);
  EXPECT_EQ(disk["last"], 1);
}

}  // namespace
}  // namespace fenwary::dal
