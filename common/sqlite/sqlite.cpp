/*
 * Implements Service over one SQLite connection that Init opens. Every public method takes a
 * recursive mutex, so a body run by InTransaction can call back into the service. AddAll,
 * CreateTable, Execute and InTransaction run between Begin and CommitStep or Rollback, which use
 * depth_ to nest savepoints inside one outer transaction. A Target supplies the table description
 * (name, columns, primary key index) and rows of Values. Table and column names are quoted, values
 * are bound as parameters, and caller condition texts go into the SQL as given. ReadRows maps
 * result columns back to table columns by name.
 */
#include "common/sqlite/sqlite.h"

#include <sqlite3.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <cctype>
#include <mutex>
#include <set>

#include "common/runtime/thread_annotations.h"
#include "common/runtime/strfmt.h"

namespace fenwary::sqlite {
namespace {

// Another process may hold the file for a moment (an operator's shell, a
// backup): a statement waits this long for its lock before it fails.
constexpr int kBusyTimeoutMs = 5000;

// Doubles each embedded quote: a"b becomes "a""b".
std::string Quote(std::string_view ident) {
  std::string out = "\"";
  for (char c : ident) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

// Letters, digits and underscore only, with no leading digit and no empty name.
bool IsIdentifier(std::string_view s) {
  if (s.empty() || std::isdigit(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  }
  return true;
}

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// "a, b desc" -> "\"a\", \"b\" DESC"; an error for anything but column
// names with an optional direction.
Result<std::string> OrderClause(std::string_view order) {
  std::string out;
  size_t pos = 0;
  // Looping while pos <= size makes a trailing comma yield an empty part, which is rejected, and
  // empty order text is rejected the same way.
  while (pos <= order.size()) {
    size_t comma = order.find(',', pos);
    std::string_view part = order.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    std::vector<std::string> tokens;
    std::string cur;
    for (char c : part) {
      if (std::isspace(static_cast<unsigned char>(c))) {
        if (!cur.empty()) tokens.push_back(std::move(cur)), cur.clear();
      } else {
        cur += c;
      }
    }
    if (!cur.empty()) tokens.push_back(std::move(cur));
    if (tokens.empty() || tokens.size() > 2 || !IsIdentifier(tokens[0]) ||
        (tokens.size() == 2 && Lower(tokens[1]) != "asc" && Lower(tokens[1]) != "desc")) {
      return Errorf("invalid order text: %q", order);
    }
    if (!out.empty()) out += ", ";
    out += Quote(tokens[0]);
    if (tokens.size() == 2) out += Lower(tokens[1]) == "desc" ? " DESC" : " ASC";
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return out;
}

// Counts as zero: a null, the integer 0, empty text and, for time columns, the text of the zero
// Time. These decide which fields become conditions or SET items.
bool IsZero(const ColumnInfo& col, const Value& v) {
  if (std::holds_alternative<std::monostate>(v)) return true;
  if (auto* i = std::get_if<int64_t>(&v)) return *i == 0;
  const std::string& s = std::get<std::string>(v);
  if (col.kind == ColumnKind::Time) {
    static const std::string zero = Time().SQLiteText();
    return s.empty() || s == zero;
  }
  return s.empty();
}

// An integer binds as INTEGER, text as TEXT and a null as NULL.
void Bind(SQLite::Statement& st, int idx, const Value& v) {
  if (auto* i = std::get_if<int64_t>(&v)) {
    st.bind(idx, *i);
  } else if (auto* s = std::get_if<std::string>(&v)) {
    st.bind(idx, *s);
  } else {
    st.bind(idx);
  }
}

// As Bind, for values that outlive the statement's execution.
void BindNoCopy(SQLite::Statement& st, int idx, const Value& v) {
  if (auto* s = std::get_if<std::string>(&v)) {
    st.bindNoCopy(idx, *s);
  } else {
    Bind(st, idx, v);
  }
}

std::string ColumnList(const TableInfo& t) {
  std::string out;
  for (const auto& c : t.columns) {
    if (!out.empty()) out += ',';
    out += Quote(c.name);
  }
  return out;
}

// The parentheses keep an OR inside the caller's condition from mixing with a key condition
// appended later with AND.
std::string WhereClause(const std::string& condition) { return condition.empty() ? "" : " WHERE (" + condition + ")"; }

class sqlite final : public Service {
 public:
  // Opens nothing; Init must run before any other call succeeds.
  explicit sqlite(Config cfg) : config(std::move(cfg)) {}
  ~sqlite() override { Close(); }

  // Re-running Init closes and reopens the connection. A close that fails leaves the old
  // connection in place, and the file is created if it is missing.
  Error Init() override {
    RecursiveMutexLock l(mutex);
    if (connection) {
      if (auto err = Close()) {
        return Errorf("failed to close database connection for config : %+v with error : %+v", config, err);
      }
    }
    if (config.DBName.empty()) return Errorf("database connection to config : %+v is not available", config);
    try {
      connection = std::make_unique<SQLite::Database>(config.DBName, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE,
                                                      kBusyTimeoutMs);
    } catch (const std::exception& e) {
      connection.reset();
      return Errorf("failed to initilaize database connection for config : %+v with error : %+v", config,
                    Error::New(e.what()));
    }
    // Its result is not checked, and depth_ is reset because a new connection has no open
    // savepoints.
    connection->tryExec("PRAGMA auto_vacuum = INCREMENTAL;");
    depth_ = 0;
    return {};
  }

  Error Close() override {
    RecursiveMutexLock l(mutex);
    if (!connection) return {};
    // Closing fails while a statement is still open on the connection; the
    // connection then stays recorded.
    if (sqlite3_next_stmt(connection->getHandle(), nullptr) != nullptr) {
      return Errorf("failed to close connection : %+v",
                    Error::New("unable to close due to unfinalized statements or unfinished backups"));
    }
    connection.reset();
    return {};
  }

  // Returns 0 with no connection, for a missing table and on any error, so 0 does not prove the
  // table is empty.
  int64_t Count(const std::string& table) override {
    RecursiveMutexLock l(mutex);
    if (!connection) return 0;
    try {
      SQLite::Statement st(*connection, "SELECT count(*) FROM " + Quote(table));
      if (st.executeStep()) return st.getColumn(0).getInt64();
    } catch (const std::exception&) {
    }
    return 0;
  }

  Error Add(const Target& record) override {
    RecursiveMutexLock l(mutex);
    if (!connection) return Error::New("add :: Database connection is not available");
    // A single insert with no savepoint; a duplicate key comes back as the database's error.
    return Run([&] {
      mutex.AssertHeld();
      Insert(record.Table(), record.RowAt(0));
    });
  }

  Error AddAll(const Target& list) override {
    RecursiveMutexLock l(mutex);
    if (auto err = NeedConnection()) return err;
    std::string sp;
    if (auto err = Begin(sp)) return err;
    Error failed;
    try {
      // One prepared statement serves every row.
      SQLite::Statement st(*connection, InsertSQL(list.Table()));
      // Every row runs inside one savepoint. A row that breaks a constraint is skipped, and any
      // other failure stops the loop and rolls back every row.
      for (size_t i = 0; i < list.Size() && !failed; ++i) {
        try {
          Row row = list.RowAt(i);
          // Each row rebinds every value before exec.
          for (size_t k = 0; k < row.size(); ++k) BindNoCopy(st, static_cast<int>(k + 1), row[k]);
          st.exec();
        } catch (const SQLite::Exception& e) {
          // Only a row that breaks a constraint (a duplicate key) is skipped;
          // any other failure (I/O, a full disk) must not commit a partial
          // table.
          if ((e.getErrorCode() & 0xff) != SQLITE_CONSTRAINT) failed = Error::New(e.what());
        }
        (void)st.tryReset();  // reports the failed row again; already handled
      }
    } catch (const std::exception& e) {
      failed = Error::New(e.what());
    }
    if (failed) {
      Rollback(sp);
      return failed;
    }
    return CommitStep(sp);
  }

  // A new table gets all columns with their declared types and the primary key. An existing table
  // only gains the columns it lacks; no column is dropped or retyped.
  Error CreateTable(const Target& record) override {
    RecursiveMutexLock l(mutex);
    if (!connection) {
      return Errorf("create Table :: Database connection to config : %+v is not available", config);
    }
    const TableInfo& t = record.Table();
    std::string sp;
    if (auto err = Begin(sp)) return err;
    try {
      bool exists = false;
      {
        SQLite::Statement st(*connection, "SELECT count(*) FROM sqlite_master WHERE type='table' AND name=?");
        st.bind(1, t.name);
        exists = st.executeStep() && st.getColumn(0).getInt64() > 0;
      }
      if (exists) {
        std::set<std::string> have;
        {
          SQLite::Statement st(*connection, "SELECT name FROM pragma_table_info(?)");
          st.bind(1, t.name);
          while (st.executeStep()) have.insert(st.getColumn(0).getString());
        }
        for (const auto& c : t.columns) {
          if (have.count(c.name)) continue;
          // The result of tryExec is not checked, so a failed ALTER leaves the column missing
          // without an error.
          connection->tryExec("ALTER TABLE " + Quote(t.name) + " ADD COLUMN " + Quote(c.name) + " " + c.declType);
        }
      } else {
        std::string sql = "CREATE TABLE " + Quote(t.name) + " (";
        for (const auto& c : t.columns) sql += Quote(c.name) + " " + c.declType + ",";
        sql += "PRIMARY KEY (" + Quote(t.columns[t.primaryKey].name) + "))";
        connection->tryExec(sql);
      }
    } catch (const std::exception&) {
      // Statement failures are not reported; the commit decides.
    }
    return CommitStep(sp);
  }

  // A zero key deletes every row of the table; a nonzero key deletes only the row with that key.
  Error Delete(const Target& record) override {
    RecursiveMutexLock l(mutex);
    if (auto err = NeedConnection()) return err;
    return Run([&] {
      mutex.AssertHeld();
      const TableInfo& t = record.Table();
      Row row = record.RowAt(0);
      const Value& key = row[t.primaryKey];
      if (IsZero(t.columns[t.primaryKey], key)) {
        connection->exec("DELETE FROM " + Quote(t.name));
        return;
      }
      SQLite::Statement st(*connection, "DELETE FROM " + Quote(t.name) + " WHERE " +
                                            Quote(t.columns[t.primaryKey].name) + " = ?");
      Bind(st, 1, key);
      st.exec();
    });
  }

  // arg binds to the first placeholder of the condition. A nonzero key of the record adds a key
  // equality bound after it.
  Error DeleteWhere(const std::string& condition, const Value& arg, const Target& record) override {
    RecursiveMutexLock l(mutex);
    if (auto err = NeedConnection()) return err;
    return Run([&] {
      mutex.AssertHeld();
      const TableInfo& t = record.Table();
      Row row = record.RowAt(0);
      std::vector<Value> args{arg};
      std::string sql = "DELETE FROM " + Quote(t.name) + WhereClause(condition);
      AddKeyCondition(t, row, sql, args);
      SQLite::Statement st(*connection, sql);
      for (size_t i = 0; i < args.size(); ++i) Bind(st, static_cast<int>(i + 1), args[i]);
      st.exec();
    });
  }

  // Runs the caller's SQL with args inside a savepoint and fills out with one row, or all rows for
  // a list. Failures of the statement itself are not returned.
  Error Execute(const Target& out, const std::string& sql, const std::vector<Value>& args) override {
    RecursiveMutexLock l(mutex);
    if (auto err = NeedConnection()) return err;
    std::string sp;
    if (auto err = Begin(sp)) return err;
    try {
      SQLite::Statement st(*connection, sql);
      for (size_t i = 0; i < args.size(); ++i) Bind(st, static_cast<int>(i + 1), args[i]);
      (void)ReadRows(st, out, out.IsList() ? -1 : 1);
    } catch (const std::exception&) {
      // The statement's own failure is not reported; the commit decides.
    }
    return CommitStep(sp);
  }

  // Reports nothing: with no connection, no match or a failed query it returns success. out is
  // cleared by ReadRows when the query runs.
  Error First(const Target& out, const Where& conditions) override {
    RecursiveMutexLock l(mutex);
    if (!connection) return {};
    (void)Select(out, conditions.clause, conditions.args, "", 1, true);
    return {};
  }

  Error FirstOrCreate(const Where& conditions, const Target& out) override {
    RecursiveMutexLock l(mutex);
    if (auto err = NeedConnection()) return err;
    // Selects by key order with at most one row, and inserts out's own row only when nothing
    // matched.
    auto found = Select(out, conditions.clause, conditions.args, "", 1, true);
    if (!found.ok()) return found.error();
    if (found.value() > 0) return {};
    return Run([&] {
      mutex.AssertHeld();
      Insert(out.Table(), out.RowAt(0));
    });
  }

  Error Get(int64_t limit, const Target& list) override {
    // A limit below 1 reads every row.
    return Read(list, "", {}, "", limit);
  }

  Error GetWhere(int64_t limit, const std::string& condition, const Value& arg, const Target& out) override {
    return Read(out, condition, {arg}, "", limit);
  }

  // Each nonzero field of conditions becomes an equality joined with AND. With every field zero
  // there is no WHERE, and the first row by key is read.
  Error GetWhereObject(const Target& conditions, const Target& out) override {
    const TableInfo& t = conditions.Table();
    Row row = conditions.RowAt(0);
    std::string clause;
    std::vector<Value> args;
    for (size_t i = 0; i < t.columns.size(); ++i) {
      if (IsZero(t.columns[i], row[i])) continue;
      if (!clause.empty()) clause += " AND ";
      clause += Quote(t.columns[i].name) + " = ?";
      args.push_back(row[i]);
    }
    return Read(out, clause, args, "", 1, true);
  }

  Error GetWhereOrderBy(int64_t limit, const std::string& order, const std::string& condition,
                        const Value& arg, const Target& out) override {
    return GetWhereOrderByWithMultipleArgs(limit, order, out, condition, {arg});
  }

  Error GetWhereOrderByWithMultipleArgs(int64_t limit, const std::string& order, const Target& out,
                                        const std::string& condition,
                                        const std::vector<Value>& args) override {
    auto ord = OrderClause(order);
    if (!ord.ok()) return ord.error();
    return Read(out, condition, args, ord.value(), limit);
  }

  // Needs a nonzero key; Change then sets only nonzero non-key columns.
  Error Set(const Target& record) override { return Change(record, "", {}, true); }

  Error SetWhere(const std::string& condition, const Value& arg, const Target& record) override {
    // Condition plus the key equality when the key is nonzero; zero-valued fields are not written.
    return Change(record, condition, {arg}, false);
  }

  // Unlike Set, writes every non-key column, zero values included. When no row changed, a count by
  // key decides whether to insert the row.
  Error Update(const Target& record) override {
    RecursiveMutexLock l(mutex);
    if (auto err = NeedConnection()) return err;
    return Run([&] {
      mutex.AssertHeld();
      const TableInfo& t = record.Table();
      Row row = record.RowAt(0);
      // An empty key is a key like any other: it is stored as the empty text.
      std::string sql = "UPDATE " + Quote(t.name) + " SET ";
      std::vector<Value> args;
      for (size_t i = 0; i < t.columns.size(); ++i) {
        if (i == t.primaryKey) continue;
        if (!args.empty()) sql += ",";
        sql += Quote(t.columns[i].name) + " = ?";
        args.push_back(row[i]);
      }
      sql += " WHERE " + Quote(t.columns[t.primaryKey].name) + " = ?";
      args.push_back(row[t.primaryKey]);
      int changed = 0;
      {
        SQLite::Statement st(*connection, sql);
        for (size_t i = 0; i < args.size(); ++i) Bind(st, static_cast<int>(i + 1), args[i]);
        changed = st.exec();
      }
      if (changed > 0) return;
      SQLite::Statement probe(*connection, "SELECT count(*) FROM " + Quote(t.name) + " WHERE " +
                                               Quote(t.columns[t.primaryKey].name) + " = ?");
      Bind(probe, 1, row[t.primaryKey]);
      if (probe.executeStep() && probe.getColumn(0).getInt64() > 0) return;
      Insert(t, row);
    });
  }

  // Exceptions from body become errors. A body error rolls back to this savepoint; otherwise it is
  // released, and committed when it is the outermost.
  Error InTransaction(const std::function<Error()>& body) override {
    RecursiveMutexLock l(mutex);
    if (auto err = NeedConnection()) return err;
    std::string sp;
    if (auto err = Begin(sp)) return err;
    Error err;
    try {
      err = body();
    } catch (const std::exception& e) {
      err = Error::New(e.what());
    }
    if (err) {
      Rollback(sp);
      return err;
    }
    return CommitStep(sp);
  }

 private:
  Error NeedConnection() const REQUIRES(mutex) {
    if (!connection) return Errorf("database connection to config : %+v is not available", config);
    return {};
  }

  // Runs one statement group, turning the database's exception into its
  // error. The analysis does not follow the lock into `fn`, so each body
  // asserts it.
  template <class Fn>
  Error Run(Fn&& fn) {
    // Converts any std::exception from fn into an Error, so callers see no exception.
    try {
      fn();
      return {};
    } catch (const std::exception& e) {
      return Error::New(e.what());
    }
  }

  // One placeholder per column in column order: three columns give VALUES (?,?,?).
  static std::string InsertSQL(const TableInfo& t) {
    std::string sql = "INSERT INTO " + Quote(t.name) + " (" + ColumnList(t) + ") VALUES (";
    for (size_t i = 0; i < t.columns.size(); ++i) sql += i ? ",?" : "?";
    sql += ")";
    return sql;
  }

  void Insert(const TableInfo& t, const Row& row) REQUIRES(mutex) {
    SQLite::Statement st(*connection, InsertSQL(t));
    // Binds by position, so row must list the values in the table's column order.
    for (size_t i = 0; i < row.size(); ++i) Bind(st, static_cast<int>(i + 1), row[i]);
    st.exec();
  }

  static void AddKeyCondition(const TableInfo& t, const Row& row, std::string& sql, std::vector<Value>& args) {
    // A zero key adds nothing. Otherwise the code looks for " WHERE " to choose between starting a
    // WHERE and appending AND.
    if (IsZero(t.columns[t.primaryKey], row[t.primaryKey])) return;
    sql += sql.find(" WHERE ") == std::string::npos ? " WHERE " : " AND ";
    sql += Quote(t.columns[t.primaryKey].name) + " = ?";
    args.push_back(row[t.primaryKey]);
  }

  // Reads up to `max` rows (all when max < 0) into out; the number read.
  size_t ReadRows(SQLite::Statement& st, const Target& out, int64_t max) {
    const TableInfo& t = out.Table();
    const int n = st.getColumnCount();
    // slot maps each result column to a table column index by exact name, with -1 for names the
    // table lacks, which are skipped.
    std::vector<int> slot(static_cast<size_t>(n), -1);
    for (int c = 0; c < n; ++c) {
      std::string name = st.getColumnName(c);
      for (size_t k = 0; k < t.columns.size(); ++k) {
        if (t.columns[k].name == name) slot[static_cast<size_t>(c)] = static_cast<int>(k);
      }
    }
    // out is cleared before any row is read, so an empty result leaves it empty.
    out.Clear();
    size_t read = 0;
    while ((max < 0 || static_cast<int64_t>(read) < max) && st.executeStep()) {
      Row row(t.columns.size());
      for (int c = 0; c < n; ++c) {
        if (slot[static_cast<size_t>(c)] < 0) continue;
        SQLite::Column col = st.getColumn(c);
        Value& v = row[static_cast<size_t>(slot[static_cast<size_t>(c)])];
        // INTEGER is kept as int64, NULL leaves the slot unset, and every other storage class is
        // read as text.
        switch (col.getType()) {
          case SQLITE_INTEGER: v = static_cast<int64_t>(col.getInt64()); break;
          case SQLITE_NULL: break;
          default: v = col.getString(); break;
        }
      }
      // An append failure is thrown as a database exception so Select and Run report it like a
      // statement failure.
      if (auto err = out.Append(std::move(row))) throw SQLite::Exception(err.Text());
      ++read;
    }
    return read;
  }

  Result<size_t> Select(const Target& out, const std::string& condition, const std::vector<Value>& args,
                        const std::string& order, int64_t limit, bool byKey) REQUIRES(mutex) {
    const TableInfo& t = out.Table();
    std::string sql = "SELECT " + ColumnList(t) + " FROM " + Quote(t.name) + WhereClause(condition);
    if (!order.empty()) {
      sql += " ORDER BY " + order;
    } else if (byKey) {
      sql += " ORDER BY " + Quote(t.columns[t.primaryKey].name);
    }
    // A single record reads at most one row, a list reads up to limit when limit is at least 1,
    // and otherwise the query has no LIMIT.
    int64_t max = -1;
    if (!out.IsList()) {
      max = 1;
    } else if (limit >= 1) {
      max = limit;
    }
    if (max > 0) sql += " LIMIT " + std::to_string(max);
    try {
      SQLite::Statement st(*connection, sql);
      for (size_t i = 0; i < args.size(); ++i) Bind(st, static_cast<int>(i + 1), args[i]);
      return ReadRows(st, out, max);
    } catch (const std::exception& e) {
      return Error::New(e.what());
    }
  }

  Error Read(const Target& out, const std::string& condition, const std::vector<Value>& args,
             const std::string& order, int64_t limit, bool byKey = false) {
    RecursiveMutexLock l(mutex);
    if (auto err = NeedConnection()) return err;
    auto n = Select(out, condition, args, order, limit, byKey);
    if (!n.ok()) return n.error();
    // Only a single record with no matching row is an error: kNotFound with ErrRecordNotFound. An
    // empty list is not an error.
    if (!out.IsList() && n.value() == 0) return Error::New(ErrorKind::kNotFound, std::string(ErrRecordNotFound));
    return {};
  }

  Error Change(const Target& record, const std::string& condition, const std::vector<Value>& condArgs,
               bool needKey) {
    RecursiveMutexLock l(mutex);
    if (auto err = NeedConnection()) return err;
    const TableInfo& t = record.Table();
    Row row = record.RowAt(0);
    if (needKey && IsZero(t.columns[t.primaryKey], row[t.primaryKey])) {
      return Error::New("WHERE conditions required");
    }
    std::string sql = "UPDATE " + Quote(t.name) + " SET ";
    std::vector<Value> args;
    for (size_t i = 0; i < t.columns.size(); ++i) {
      if (i == t.primaryKey || IsZero(t.columns[i], row[i])) continue;
      if (!args.empty()) sql += ",";
      sql += Quote(t.columns[i].name) + " = ?";
      args.push_back(row[i]);
    }
    // Returns without running any statement when every non-key field is zero.
    if (args.empty()) return {};  // nothing to set
    sql += WhereClause(condition);
    for (const auto& a : condArgs) args.push_back(a);
    AddKeyCondition(t, row, sql, args);
    return Run([&] {
      mutex.AssertHeld();
      SQLite::Statement st(*connection, sql);
      for (size_t i = 0; i < args.size(); ++i) Bind(st, static_cast<int>(i + 1), args[i]);
      st.exec();
    });
  }

  // Transactions are savepoints, so a transaction begun inside InTransaction
  // nests in it. The outermost one takes the write lock at its start: one
  // that read first would, on writing, fail at once on another process's
  // lock instead of waiting for it.
  Error Begin(std::string& sp) REQUIRES(mutex) {
    // Savepoint names follow depth: gw_sp_0 is the outermost and gw_sp_1 is nested in it. BEGIN
    // IMMEDIATE runs only at depth 0.
    sp = "gw_sp_" + std::to_string(depth_);
    if (depth_ == 0 && connection->tryExec("BEGIN IMMEDIATE") != SQLITE_OK) {
      return Errorf("failed to initialize transaction : %+v", Error::New(connection->getErrorMsg()));
    }
    int rc = connection->tryExec("SAVEPOINT " + sp);
    if (rc != SQLITE_OK) {
      Error err = Errorf("failed to initialize transaction : %+v", Error::New(connection->getErrorMsg()));
      // A savepoint that fails at depth 0 also ends the BEGIN just made, so no transaction stays
      // open.
      if (depth_ == 0) connection->tryExec("ROLLBACK");
      return err;
    }
    ++depth_;
    return {};
  }

  // The commit step: release the savepoint (and commit the outermost); on
  // failure roll back.
  Error CommitStep(const std::string& sp) REQUIRES(mutex) {
    // depth_ is decremented first so that depth_ == 0 marks the outermost step. Only that step
    // issues COMMIT after the release.
    --depth_;
    int rc = connection->tryExec("RELEASE SAVEPOINT " + sp);
    if (rc == SQLITE_OK && depth_ == 0) rc = connection->tryExec("COMMIT");
    if (rc == SQLITE_OK) return {};
    Error commitErr = Error::New(connection->getErrorMsg());
    // A failed rollback is reported instead of the commit error that caused it.
    if (Error rbErr = RollbackChecked(sp)) return Errorf("failed to rollback : %+v", rbErr);
    return Errorf("failed to perform operation : %+v", commitErr);
  }

  void Rollback(const std::string& sp) REQUIRES(mutex) {
    --depth_;
    (void)RollbackChecked(sp);
  }

  Error RollbackChecked(const std::string& sp) REQUIRES(mutex) {
    Error err;
    // ROLLBACK TO keeps the savepoint open, so the RELEASE that follows is what removes it.
    int rc = connection->tryExec("ROLLBACK TO SAVEPOINT " + sp);
    if (rc != SQLITE_OK) {
      std::string msg = connection->getErrorMsg();
      // A released savepoint (its commit failed) has nothing to undo.
      if (msg.find("no such savepoint") == std::string::npos) err = Error::New(msg);
    } else {
      connection->tryExec("RELEASE SAVEPOINT " + sp);
    }
    // The outermost transaction ends here, whatever became of the savepoint.
    if (depth_ == 0 && sqlite3_get_autocommit(connection->getHandle()) == 0) connection->tryExec("ROLLBACK");
    return err;
  }

  // Recursive: a body run by InTransaction calls back into the service.
  mutable RecursiveMutex mutex;
  // Null until Init succeeds and after Close; every method checks it first.
  std::unique_ptr<SQLite::Database> connection GUARDED_BY(mutex);
  Config config;
  int depth_ GUARDED_BY(mutex) = 0;  // open savepoints
};

}  // namespace

// The service is returned unopened; the caller must call Init.
ServicePtr NewService(Config config) { return std::make_shared<sqlite>(std::move(config)); }

}  // namespace fenwary::sqlite
