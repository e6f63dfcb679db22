/*
 * Unit tests for the SQLite-backed service, run against a fresh database file per test. The
 * fixture opens the service on that file and creates the package_details and client_details tables
 * before each test. Tests go through the service and then use Raw(), a second connection to the
 * same file, to check what was actually stored. A falsy Error means success, so ASSERT_FALSE marks
 * calls that must succeed. Coverage includes naming rules, schema, stored value forms, insert,
 * replace, update and delete semantics, transaction rollback, lock waits, and open/close
 * lifecycle.
 */
#include "common/sqlite/sqlite.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "src/dal/mappings.h"

namespace fenwary::sqlite {
namespace {

using gateway::ClientDetails;
using gateway::PackageDetails;

// Each test gets its own directory and service, so tests never share rows or schema.
class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Shared by every fixture instance; together with the pid it keeps directories distinct across
    // tests and across concurrent test processes.
    static std::atomic<int> n{0};
    dir = std::filesystem::temp_directory_path() /
          ("sqlite-test-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    // Clears anything left at the same name by an earlier run before the directory is recreated.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    path = (dir / "gateway_db.db").string();
    // Both tables must exist before any test body runs, because every TEST_F reads or writes them.
    svc = NewService(Config{path});
    ASSERT_FALSE(svc->Init());
    ASSERT_FALSE(svc->CreateTable(Rec(PackageDetails{})));
    ASSERT_FALSE(svc->CreateTable(Rec(ClientDetails{})));
  }
  void TearDown() override {
    // The service is destroyed before its directory is removed, so it does not outlive its
    // database file.
    svc.reset();
    std::filesystem::remove_all(dir);
  }

  // A second, independent connection for checking what is on disk.
  SQLite::Database Raw() { return SQLite::Database(path, SQLite::OPEN_READWRITE); }

  // Per-test temporary directory, removed in TearDown.
  std::filesystem::path dir;
  // Database file path shared by the service and by Raw().
  std::string path;
  ServicePtr svc;
};

// FileLocation is the primary key of package_details, so loc decides whether two rows collide;
// checksum lets a test tell rows with the same key apart.
PackageDetails Pkg(std::string loc, std::string checksum = "c1") {
  PackageDetails p;
  p.Checksum = std::move(checksum);
  p.FileLocation = std::move(loc);
  p.DownloadPath = "/dl";
  p.Status = "Downloaded";
  return p;
}

// Column names are snake_case and table names are pluralised. A run of capitals stays one word
// ("HTTPStatus" becomes "http_status"), "y" becomes "ies", "x" gets "es", and names ending in
// "details" are not pluralised again.
TEST(SqliteNames, MapperNamingRules) {
  struct Case {
    const char* in;
    const char* column;
    const char* table;
  };
  for (const Case& c : {Case{"RequestedURL", "requested_url", "requested_urls"},
                        Case{"HTTPStatus", "http_status", "http_statuses"},
                        Case{"DownloadTimeStampUTC", "download_time_stamp_utc", "download_time_stamp_utcs"},
                        Case{"EndpointId", "endpoint_id", "endpoint_ids"},
                        Case{"PackageDetails", "package_details", "package_details"},
                        Case{"ClientDetails", "client_details", "client_details"},
                        Case{"Category", "category", "categories"},
                        Case{"Box", "box", "boxes"}}) {
    EXPECT_EQ(ColumnName(c.in), c.column);
    EXPECT_EQ(TableName(c.in), c.table);
  }
}

TEST_F(SqliteTest, SchemaMatchesTheTables) {
  auto db = Raw();
  auto info = [&](const std::string& table) {
    std::vector<std::string> cols;
    SQLite::Statement st(db, "SELECT name, type, pk FROM pragma_table_info(?) ORDER BY cid");
    st.bind(1, table);
    while (st.executeStep()) {
      // SQLite reports the standard type names in upper case; the table's SQL keeps ours.
      std::string type = st.getColumn(1).getString();
      for (auto& ch : type) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      cols.push_back(st.getColumn(0).getString() + " " + type +
                     (st.getColumn(2).getInt() ? " PK" : ""));
    }
    return cols;
  };
  EXPECT_EQ(info("package_details"),
            (std::vector<std::string>{
                "checksum varchar(255)", "hash_algorithm varchar(255)", "requested_url varchar(255)",
                "filename varchar(255)", "file_size_in_bytes bigint", "file_location varchar(255) PK",
                "download_time_stamp_utc datetime", "last_accessed_time_stamp_utc datetime",
                "status varchar(255)", "download_retry_count integer", "serve_count integer", "deleted bool",
                "error_code varchar(255)", "http_status integer", "error_message varchar(255)",
                "headers varchar(255)", "download_path varchar(255)"}));
  EXPECT_EQ(info("client_details"),
            (std::vector<std::string>{"endpoint_id varchar(255) PK", "statistics varchar(255)"}));
  // The stored CREATE statement shows that column names are quoted and the key is declared as a
  // separate PRIMARY KEY clause.
  std::string sql = db.execAndGet("SELECT sql FROM sqlite_master WHERE name = 'package_details'").getString();
  EXPECT_NE(sql.find("\"serve_count\" integer,"), std::string::npos) << sql;
  EXPECT_NE(sql.find("PRIMARY KEY (\"file_location\")"), std::string::npos) << sql;
  SQLite::Statement av(db, "PRAGMA auto_vacuum");
  ASSERT_TRUE(av.executeStep());
  EXPECT_EQ(av.getColumn(0).getInt(), 2);  // INCREMENTAL on a newly created file
}

// Times are stored as UTC text with trailing zeros dropped from the fraction. For example,
// 500000000 ns becomes ".5", zero nanoseconds gives no fraction, and an unset time is written as
// year 0001.
TEST_F(SqliteTest, StoredValueForms) {
  PackageDetails p = Pkg("/dl/a");
  p.DownloadTimeStampUTC = Time::FromCivil(2006, 1, 2, 15, 4, 5, 999999999);
  p.LastAccessedTimeStampUTC = Time::FromCivil(2006, 1, 2, 15, 4, 5, 500000000);
  p.Deleted = true;
  // This is longer than the declared varchar(255); the length check below shows all 1000
  // characters are kept.
  p.ErrorMessage = std::string(1000, 'm');
  ASSERT_FALSE(svc->Add(Rec(p)));
  PackageDetails q = Pkg("/dl/b");
  q.DownloadTimeStampUTC = Time::FromCivil(2006, 1, 2, 15, 4, 5);
  ASSERT_FALSE(svc->Add(Rec(q)));

  auto db = Raw();
  SQLite::Statement st(db,
                       "SELECT download_time_stamp_utc, last_accessed_time_stamp_utc, deleted, typeof(deleted), "
                       "length(error_message) FROM package_details ORDER BY file_location");
  ASSERT_TRUE(st.executeStep());
  EXPECT_EQ(st.getColumn(0).getString(), "2006-01-02 15:04:05.999999999+00:00");
  EXPECT_EQ(st.getColumn(1).getString(), "2006-01-02 15:04:05.5+00:00");
  EXPECT_EQ(st.getColumn(2).getInt(), 1);
  // The bool is kept as an integer 1 or 0, not as text.
  EXPECT_EQ(st.getColumn(3).getString(), "integer");
  EXPECT_EQ(st.getColumn(4).getInt(), 1000);
  ASSERT_TRUE(st.executeStep());
  EXPECT_EQ(st.getColumn(0).getString(), "2006-01-02 15:04:05+00:00");
  EXPECT_EQ(st.getColumn(1).getString(), "0001-01-01 00:00:00+00:00");
  EXPECT_EQ(st.getColumn(2).getInt(), 0);

  std::vector<PackageDetails> back;
  // With -1 the call returns both rows; they must compare equal to what was written, so every
  // stored form reads back exactly.
  ASSERT_FALSE(svc->Get(-1, List(back)));
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0], p);
  EXPECT_EQ(back[1], q);
}

// The second "/dl/a" row collides with the first; AddAll skips it without failing and still
// commits "/dl/b". A single Add, by contrast, returns an error on a duplicate.
TEST_F(SqliteTest, AddAllSkipsDuplicateKeyAndCommitsTheRest) {
  PackageDetails first = Pkg("/dl/a", "first");
  std::vector<PackageDetails> in{first, Pkg("/dl/a", "second"), Pkg("/dl/b")};
  ASSERT_FALSE(svc->AddAll(List(in)));
  std::vector<PackageDetails> out;
  ASSERT_FALSE(svc->Get(-1, List(out)));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].Checksum, "first");
  EXPECT_EQ(svc->Count("package_details"), 2);
  ASSERT_TRUE(svc->Add(Rec(Pkg("/dl/b"))));  // a plain insert reports the duplicate
}

// A row whose insert fails for another reason than a constraint (here an
// arithmetic error raised by a trigger, standing in for I/O) fails the whole
// call: nothing of the list is kept, inside a caller's transaction too.
TEST_F(SqliteTest, AddAllFailsAndRollsBackOnANonConstraintError) {
  {
    auto db = Raw();
    // abs() of the smallest 64-bit integer raises an "integer overflow" error only for the row
    // whose checksum is 'boom'. The block closes this connection before the service writes.
    db.exec("CREATE TRIGGER boom BEFORE INSERT ON package_details WHEN NEW.checksum = 'boom' "
            "BEGIN SELECT abs(-9223372036854775807 - 1); END");
  }
  ASSERT_FALSE(svc->Add(Rec(Pkg("/dl/old"))));
  std::vector<PackageDetails> in{Pkg("/dl/a"), Pkg("/dl/b", "boom"), Pkg("/dl/c")};
  Error err = svc->AddAll(List(in));
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("integer overflow"), std::string::npos) << err.Text();
  // Only "/dl/old" remains, so "/dl/a", inserted before the failing row, was rolled back too.
  EXPECT_EQ(svc->Count("package_details"), 1);

  // A whole-table rewrite keeps the previous table.
  Error rewrite = svc->InTransaction([&]() -> Error {
    // With an empty string argument this condition matches every row whose checksum is non-empty,
    // which is all rows here.
    if (auto e = svc->DeleteWhere("checksum != ?", std::string(), Rec(PackageDetails{}))) return e;
    return svc->AddAll(List(in));
  });
  ASSERT_TRUE(rewrite);
  std::vector<PackageDetails> rows;
  ASSERT_FALSE(svc->Get(-1, List(rows)));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].FileLocation, "/dl/old");
}

TEST_F(SqliteTest, ExecuteReportsOnlyTransactionFailures) {
  ASSERT_FALSE(svc->Add(Rec(Pkg("/dl/a"))));
  // The DROP succeeds and returns no error; Count then gives 0 for the missing table rather than
  // failing.
  EXPECT_FALSE(svc->Execute(Rec(PackageDetails{}), "DROP TABLE package_details", {}));
  EXPECT_EQ(svc->Count("package_details"), 0);
  auto db = Raw();
  EXPECT_FALSE(db.tableExists("package_details"));
  EXPECT_FALSE(svc->Execute(Rec(PackageDetails{}), "DROP TABLE package_details", {}));  // fails, unreported

  std::vector<ClientDetails> rows;
  ASSERT_FALSE(svc->Add(Rec(ClientDetails{"e1", "s1"})));
  // Rows selected by Execute are mapped into the list, with the argument bound to the placeholder.
  ASSERT_FALSE(svc->Execute(List(rows), "SELECT * FROM client_details WHERE endpoint_id = ?", {std::string("e1")}));
  EXPECT_EQ(rows, (std::vector<ClientDetails>{{"e1", "s1"}}));
}

// Update replaces a row that has the same key. An empty key is stored as empty text, not NULL, so
// the two "" updates collapse into one row.
TEST_F(SqliteTest, UpdateIsInsertOrReplaceAndEmptyKeysAreText) {
  ASSERT_FALSE(svc->Update(Rec(ClientDetails{"e1", "v1"})));
  ASSERT_FALSE(svc->Update(Rec(ClientDetails{"e1", "v2"})));
  ASSERT_FALSE(svc->Update(Rec(ClientDetails{"", "empty1"})));
  ASSERT_FALSE(svc->Update(Rec(ClientDetails{"", "empty2"})));
  ASSERT_FALSE(svc->Add(Rec(Pkg(""))));
  std::vector<ClientDetails> all;
  // "1 = ?" bound to 1 matches every row; ordering by endpoint_id puts the empty key first.
  ASSERT_FALSE(svc->GetWhereOrderBy(-1, "endpoint_id", "1 = ?", int64_t{1}, List(all)));
  EXPECT_EQ(all, (std::vector<ClientDetails>{{"", "empty2"}, {"e1", "v2"}}));

  auto db = Raw();
  EXPECT_EQ(db.execAndGet("SELECT count(*) FROM client_details WHERE endpoint_id IS NULL").getInt(), 0);
  EXPECT_EQ(db.execAndGet("SELECT count(*) FROM package_details WHERE file_location = ''").getInt(), 1);
}

// A single-record read that matches nothing returns a not-found error. A list read clears its
// target first, so stale entries do not survive.
TEST_F(SqliteTest, SingleRecordReadsReportRecordNotFound) {
  ClientDetails one{"keep", "keep"};
  Error err = svc->GetWhere(1, "endpoint_id  == ?", std::string("nobody"), Rec(one));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "record not found");
  EXPECT_TRUE(err.IsNotFound());
  std::vector<ClientDetails> list{{"stale", ""}};
  ASSERT_FALSE(svc->Get(-1, List(list)));
  EXPECT_TRUE(list.empty());

  ASSERT_FALSE(svc->Add(Rec(ClientDetails{"b", "2"})));
  ASSERT_FALSE(svc->Add(Rec(ClientDetails{"a", "1"})));
  ASSERT_FALSE(svc->GetWhere(1, "endpoint_id  == ?", std::string("b"), Rec(one)));
  EXPECT_EQ(one, (ClientDetails{"b", "2"}));
  ClientDetails cond{"", "1"};
  // The empty EndpointId in cond does not restrict the match; only statistics "1" selects row "a".
  ASSERT_FALSE(svc->GetWhereObject(Rec(cond), Rec(one)));
  EXPECT_EQ(one.EndpointId, "a");
  ASSERT_FALSE(svc->First(Rec(one), Where{"statistics != ?", {std::string("")}}));
  EXPECT_EQ(one.EndpointId, "a");  // primary-key order
  // A limit of 1 trims the list to one element.
  ASSERT_FALSE(svc->Get(1, List(list)));
  EXPECT_EQ(list.size(), 1u);
}

// Delete with a key removes only that row; with an empty key it removes every row. On an empty
// table it still succeeds.
TEST_F(SqliteTest, DeleteByKeyOrAllRows) {
  ASSERT_FALSE(svc->Delete(Rec(ClientDetails{})));  // empty table: no error
  ASSERT_FALSE(svc->Add(Rec(ClientDetails{"a", "1"})));
  ASSERT_FALSE(svc->Add(Rec(ClientDetails{"b", "2"})));
  ASSERT_FALSE(svc->Delete(Rec(ClientDetails{"a", ""})));
  EXPECT_EQ(svc->Count("client_details"), 1);
  ASSERT_FALSE(svc->Delete(Rec(ClientDetails{})));
  EXPECT_EQ(svc->Count("client_details"), 0);

  ASSERT_FALSE(svc->Add(Rec(Pkg("/dl/a", "x"))));
  ASSERT_FALSE(svc->Add(Rec(Pkg("/dl/b", "y"))));
  ASSERT_FALSE(svc->DeleteWhere("checksum = ?", std::string("x"), Rec(PackageDetails{})));
  EXPECT_EQ(svc->Count("package_details"), 1);
}

// Values are passed as bound parameters, so the quote trick in the argument matches nothing.
TEST_F(SqliteTest, ArgumentsAreBoundNeverPasted) {
  ASSERT_FALSE(svc->Add(Rec(ClientDetails{"a", "1"})));
  std::vector<ClientDetails> out;
  ASSERT_FALSE(svc->GetWhere(-1, "endpoint_id = ?", std::string("x' OR '1'='1"), List(out)));
  EXPECT_TRUE(out.empty());
  // A table name carrying a second statement yields 0, and the table and its row survive.
  EXPECT_EQ(svc->Count("client_details; DROP TABLE client_details"), 0);
  EXPECT_EQ(svc->Count("client_details"), 1);
  // An ORDER BY text with a statement separator is rejected, while a plain multi-column order with
  // DESC is accepted.
  Error bad = svc->GetWhereOrderBy(-1, "endpoint_id; DROP TABLE client_details", "1 = ?", int64_t{1}, List(out));
  ASSERT_TRUE(bad);
  ASSERT_FALSE(svc->GetWhereOrderBy(-1, "statistics DESC, endpoint_id", "1 = ?", int64_t{1}, List(out)));
  EXPECT_EQ(out.size(), 1u);
}

// The hand-made table lacks statistics and has an unknown column named extra. CreateTable adds the
// missing column, keeps extra (hence 3 columns), and the old row reads back with an empty
// statistics.
TEST_F(SqliteTest, CreateTableAddsMissingColumnsAndKeepsRows) {
  {
    auto db = Raw();
    db.exec("DROP TABLE client_details");
    db.exec("CREATE TABLE client_details (endpoint_id varchar(255), extra text, PRIMARY KEY (endpoint_id))");
    db.exec("INSERT INTO client_details VALUES ('e1', 'x')");
  }
  ASSERT_FALSE(svc->CreateTable(Rec(ClientDetails{})));
  std::vector<ClientDetails> rows;
  ASSERT_FALSE(svc->Get(-1, List(rows)));
  EXPECT_EQ(rows, (std::vector<ClientDetails>{{"e1", ""}}));
  auto db = Raw();
  EXPECT_EQ(db.execAndGet("SELECT count(*) FROM pragma_table_info('client_details')").getInt(), 3);
}

TEST_F(SqliteTest, InTransactionRollsBackOnBodyError) {
  ASSERT_FALSE(svc->Add(Rec(Pkg("/dl/keep"))));
  // Everything inside the body succeeds, including dropping and recreating the table, yet the
  // body's own error rolls it all back.
  Error err = svc->InTransaction([&]() -> Error {
    EXPECT_FALSE(svc->Execute(Rec(PackageDetails{}), "DROP TABLE package_details", {}));
    EXPECT_FALSE(svc->CreateTable(Rec(PackageDetails{})));
    std::vector<PackageDetails> fresh{Pkg("/dl/new")};
    EXPECT_FALSE(svc->AddAll(List(fresh)));
    return Error::New("stop");
  });
  ASSERT_TRUE(err);
  // The body's error is returned unchanged as the result of InTransaction.
  EXPECT_EQ(err.Text(), "stop");
  std::vector<PackageDetails> rows;
  ASSERT_FALSE(svc->Get(-1, List(rows)));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].FileLocation, "/dl/keep");
}

// Another process holding the file for a moment delays a write; it does
// not fail it.
TEST_F(SqliteTest, AWriteWaitsOutAShortLockOfAnotherConnection) {
  auto other = Raw();
  // The other connection holds an exclusive lock for about 300 ms, which is shorter than the
  // service's wait, so the Add blocks and then succeeds.
  other.exec("BEGIN EXCLUSIVE");
  std::thread holder([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    other.exec("COMMIT");
  });
  Error err = svc->Add(Rec(Pkg("/dl/late")));
  holder.join();
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(svc->Count("package_details"), 1);

  // Another writer under way: a transaction that reads before it writes
  // waits too.
  other.exec("BEGIN IMMEDIATE");
  other.exec("DELETE FROM client_details");
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    other.exec("COMMIT");
  });
  err = svc->InTransaction([&]() -> Error {
    std::vector<PackageDetails> rows;
    if (Error e = svc->Get(-1, List(rows))) return e;
    // Get finds the single package row, so this inserts "e1", and the count of 1 below shows the
    // write went through.
    return svc->Add(Rec(ClientDetails{"e" + std::to_string(rows.size()), ""}));
  });
  writer.join();
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(svc->Count("client_details"), 1);
}

// Set updates by primary key and writes only non-empty fields, so the zero ServeCount and empty
// Filename in change do not overwrite 5 and "a.pkg".
TEST_F(SqliteTest, SetChangesOnlyNonEmptyFields) {
  PackageDetails p = Pkg("/dl/a");
  p.ServeCount = 5;
  p.Filename = "a.pkg";
  ASSERT_FALSE(svc->Add(Rec(p)));
  PackageDetails change;
  change.FileLocation = "/dl/a";
  change.Status = "Blacklisted";
  ASSERT_FALSE(svc->Set(Rec(change)));
  // Without a key there is no row to update, and Set reports an error.
  ASSERT_TRUE(svc->Set(Rec(PackageDetails{})));  // no key, no update
  PackageDetails errOnly;
  errOnly.ErrorMessage = "e";
  // SetWhere applies the same non-empty-field rule to every row matching the condition.
  ASSERT_FALSE(svc->SetWhere("filename = ?", std::string("a.pkg"), Rec(errOnly)));
  PackageDetails got;
  ASSERT_FALSE(svc->GetWhere(1, "file_location = ?", std::string("/dl/a"), Rec(got)));
  EXPECT_EQ(got.Status, "Blacklisted");
  EXPECT_EQ(got.ServeCount, 5);
  EXPECT_EQ(got.Filename, "a.pkg");
  EXPECT_EQ(got.ErrorMessage, "e");
}

TEST(SqliteLifecycle, OpenErrorsAndClosedService) {
  auto missing = NewService(Config{"/nonexistent-dir-for-test/x.db"});
  Error err = missing->Init();
  ASSERT_TRUE(err);
  // rfind from position 0 checks that the text starts with this prefix; the driver's own error
  // follows it.
  EXPECT_EQ(err.Text().rfind("failed to initilaize database connection for config : {DBName:/nonexistent-dir-for-test/x.db} with error : ", 0), 0u)
      << err.Text();
  // An empty database name fails Init with a not-available message instead of an open error.
  EXPECT_EQ(NewService(Config{})->Init().Text(), "database connection to config : {DBName:} is not available");

  // Init is never called, so no connection exists.
  auto closed = NewService(Config{"/tmp/never-opened.db"});
  EXPECT_EQ(closed->Add(Rec(ClientDetails{"a", ""})).Text(), "add :: Database connection is not available");
  EXPECT_EQ(closed->CreateTable(Rec(ClientDetails{})).Text(),
            "create Table :: Database connection to config : {DBName:/tmp/never-opened.db} is not available");
  // Without a connection, Count gives 0 and First and Close return no error, while Add and
  // CreateTable return errors.
  EXPECT_EQ(closed->Count("client_details"), 0);
  ClientDetails c;
  EXPECT_FALSE(closed->First(Rec(c), Where{}));
  EXPECT_FALSE(closed->Close());
}

// A second Init reopens the same file and keeps its rows. Close can be repeated, and after it
// Count gives 0.
TEST_F(SqliteTest, InitTwiceReopensAndCloseIsRepeatable) {
  ASSERT_FALSE(svc->Add(Rec(ClientDetails{"a", "1"})));
  ASSERT_FALSE(svc->Init());
  EXPECT_EQ(svc->Count("client_details"), 1);
  ASSERT_FALSE(svc->Close());
  ASSERT_FALSE(svc->Close());
  EXPECT_EQ(svc->Count("client_details"), 0);
}

}  // namespace
}  // namespace fenwary::sqlite
