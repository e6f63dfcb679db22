// The store service: a small generic layer over one SQLite database file.
// It opens and closes the file, creates a table per record type, and
// inserts, reads, updates and deletes records.
//
// Record types are mapped to tables through the Mapping<T> trait (table and
// column names, declared types, primary key, and the conversion of a record
// to and from a row). Operations take type-erased handles: Rec(record) for
// one record and List(vector) for a list; reads fill them.
//
// Conditions are SQL fragments with "?" placeholders written by the calling
// code; their arguments are always bound as parameters, never pasted into
// the statement text. Table names and order texts given as text are checked
// to be plain identifiers.
//
// Threads: a service is one connection. Its operations are serialised by the
// service's own (recursive) lock, but a caller that opens or closes the
// service while others use it must serialise that itself (the local database
// does so around every operation).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/runtime/error.h"
#include "common/runtime/timeutil.h"

namespace fenwary::sqlite {

// ---- mapping of record types ----

enum class ColumnKind { Text, Integer, Bool, Time };

struct ColumnInfo {
  std::string name;      // "file_location"
  std::string declType;  // "varchar(255)", "bigint", "integer", "bool", "datetime"
  ColumnKind kind = ColumnKind::Text;
};

struct TableInfo {
  std::string name;  // "package_details"
  std::vector<ColumnInfo> columns;
  size_t primaryKey = 0;  // index into columns
};

// A stored SQLite value: NULL, integer or text.
using Value = std::variant<std::monostate, int64_t, std::string>;
using Row = std::vector<Value>;  // one value per column, in column order

// Specialise for each record type:
//   static const TableInfo& Table();
//   static Row ToRow(const T& record);
//   static Error FromRow(Row&& row, T& record);  // may move the row's texts out
template <class T>
struct Mapping;

// Naming rules of the mapper: words split at lower-to-upper changes (a run of
// capitals is one word, except that its last capital starts the next word
// when a lower-case letter follows), lower-cased and joined by "_".
std::string ColumnName(std::string_view fieldName);  // "HTTPStatus" -> "http_status"
// As ColumnName, with the last word made plural: "PackageDetails" ->
// "package_details", "ClientDetail" -> "client_details".
std::string TableName(std::string_view typeName);

// Stored forms: booleans 1/0, time stamps as Time::SQLiteText.
Value BoolValue(bool b);
Value TimeValue(const Time& t);
// Readers; NULL gives the zero value.
Error ReadText(const Value& v, std::string& out);
Error ReadText(Value&& v, std::string& out);  // moves a text out of `v`
Error ReadInt(const Value& v, int64_t& out);
Error ReadBool(const Value& v, bool& out);
Error ReadTime(const Value& v, Time& out);

// ---- type-erased record handles ----

class Target {
 public:
  virtual ~Target() = default;
  virtual const TableInfo& Table() const = 0;
  virtual bool IsList() const = 0;
  virtual size_t Size() const = 0;
  virtual Row RowAt(size_t i) const = 0;
  // Empties a list before reading into it.
  virtual void Clear() const = 0;
  // Stores one read row: appended to a list, assigned to a record.
  virtual Error Append(Row&& row) const = 0;
};

template <class T>
class RecordTarget final : public Target {
 public:
  explicit RecordTarget(T& r) : c_(&r), m_(&r) {}
  explicit RecordTarget(const T& r) : c_(&r), m_(nullptr) {}
  const TableInfo& Table() const override { return Mapping<T>::Table(); }
  bool IsList() const override { return false; }
  size_t Size() const override { return 1; }
  Row RowAt(size_t) const override { return Mapping<T>::ToRow(*c_); }
  void Clear() const override {}
  Error Append(Row&& row) const override {
    if (!m_) return Error::New("cannot read into a constant record");
    T v;
    if (auto err = Mapping<T>::FromRow(std::move(row), v)) return err;
    *m_ = std::move(v);
    return {};
  }

 private:
  const T* c_;
  T* m_;
};

template <class T>
class ListTarget final : public Target {
 public:
  explicit ListTarget(std::vector<T>& v) : c_(&v), m_(&v) {}
  explicit ListTarget(const std::vector<T>& v) : c_(&v), m_(nullptr) {}
  const TableInfo& Table() const override { return Mapping<T>::Table(); }
  bool IsList() const override { return true; }
  size_t Size() const override { return c_->size(); }
  Row RowAt(size_t i) const override { return Mapping<T>::ToRow((*c_)[i]); }
  void Clear() const override {
    if (m_) m_->clear();
  }
  Error Append(Row&& row) const override {
    if (!m_) return Error::New("cannot read into a constant list");
    T v;
    if (auto err = Mapping<T>::FromRow(std::move(row), v)) return err;
    m_->push_back(std::move(v));
    return {};
  }

 private:
  const std::vector<T>* c_;
  std::vector<T>* m_;
};

template <class T>
RecordTarget<T> Rec(T& r) { return RecordTarget<T>(r); }
template <class T>
RecordTarget<T> Rec(const T& r) { return RecordTarget<T>(r); }
template <class T>
ListTarget<T> List(std::vector<T>& v) { return ListTarget<T>(v); }
template <class T>
ListTarget<T> List(const std::vector<T>& v) { return ListTarget<T>(v); }

// ---- the service ----

struct Config {
  std::string DBName;  // path of the database file

  std::string ToString() const;        // {../db/x.db}
  std::string ToStringFields() const;  // {DBName:../db/x.db}
};

// A condition with its bound arguments.
struct Where {
  std::string clause;
  std::vector<Value> args;
};

// Text of a failed single-record read.
inline constexpr std::string_view ErrRecordNotFound = "record not found";

class Service {
 public:
  virtual ~Service() = default;

  // Inserts one row with every column.
  virtual Error Add(const Target& record) = 0;
  // In one transaction inserts each record in order, skipping those whose
  // insert fails.
  virtual Error AddAll(const Target& list) = 0;
  virtual Error Close() = 0;
  // Rows of the named table; 0 without a connection or on any error.
  virtual int64_t Count(const std::string& table) = 0;
  // Creates the record's table, or adds the columns it lacks.
  virtual Error CreateTable(const Target& record) = 0;
  // Deletes the row with the record's primary key; every row when it is empty.
  virtual Error Delete(const Target& record) = 0;
  // Deletes the rows matching the condition (and the record's key, if set).
  virtual Error DeleteWhere(const std::string& condition, const Value& arg, const Target& record) = 0;
  // Runs `sql` with `args` in a transaction, reading any rows into `out`.
  // Only a failure to begin or to commit is reported.
  virtual Error Execute(const Target& out, const std::string& sql, const std::vector<Value>& args) = 0;
  // First row (primary-key order) matching into out; never reports an error.
  virtual Error First(const Target& out, const Where& conditions) = 0;
  // First row matching into out; inserts out when there is none.
  virtual Error FirstOrCreate(const Where& conditions, const Target& out) = 0;
  // All rows of the list's table, at most `limit` when limit >= 1.
  virtual Error Get(int64_t limit, const Target& list) = 0;
  virtual Error GetWhere(int64_t limit, const std::string& condition, const Value& arg,
                         const Target& out) = 0;
  // First row (primary-key order) whose columns equal the non-empty fields of
  // `conditions`.
  virtual Error GetWhereObject(const Target& conditions, const Target& out) = 0;
  // `order`: column names, each optionally followed by asc or desc, separated
  // by commas.
  virtual Error GetWhereOrderBy(int64_t limit, const std::string& order, const std::string& condition,
                                const Value& arg, const Target& out) = 0;
  virtual Error GetWhereOrderByWithMultipleArgs(int64_t limit, const std::string& order,
                                                const Target& out, const std::string& condition,
                                                const std::vector<Value>& args) = 0;
  // Opens the database (closing an open connection first). A statement
  // waits up to a few seconds for a lock another connection holds.
  virtual Error Init() = 0;
  // Updates the record's row, setting only fields that are not empty/0/false.
  virtual Error Set(const Target& record) = 0;
  virtual Error SetWhere(const std::string& condition, const Value& arg, const Target& record) = 0;
  // Insert or replace by primary key.
  virtual Error Update(const Target& record) = 0;

  // Runs `body` in one transaction: the service operations it calls join it
  // (their own transactions become nested savepoints). A body error rolls
  // everything back and is returned; otherwise the commit step decides.
  virtual Error InTransaction(const std::function<Error()>& body) = 0;
};

using ServicePtr = std::shared_ptr<Service>;

// A closed service for `config` (the `sqlite` implementation).
ServicePtr NewService(Config config);

}  // namespace fenwary::sqlite
