/*
 * Maps PackageDetails and ClientDetails to table rows. Table gives the table name, the columns
 * (name, declared type, kind) and the primary key's index. ToRow lists values in column order, and
 * FromRow reads a row back in that same order. The three must stay in step: a new field needs a
 * column, a ToRow value and a FromRow read at the same position, plus the column count check in
 * FromRow.
 */
#include "src/dal/mappings.h"

namespace fenwary::sqlite {
namespace {

// Declared type of every text column.
constexpr const char* kText = "varchar(255)";

// The stored column name is ColumnName applied to the field name.
ColumnInfo Col(std::string_view field, const char* decl, ColumnKind kind) {
  return ColumnInfo{ColumnName(field), decl, kind};
}

}  // namespace

const TableInfo& Mapping<gateway::PackageDetails>::Table() {
  // Built once on the first call; later calls return the same object.
  static const TableInfo t = [] {
    TableInfo t;
    t.name = TableName("PackageDetails");
    t.columns = {
        Col("Checksum", kText, ColumnKind::Text),
        Col("HashAlgorithm", kText, ColumnKind::Text),
        Col("RequestedURL", kText, ColumnKind::Text),
        Col("Filename", kText, ColumnKind::Text),
        Col("FileSizeInBytes", "bigint", ColumnKind::Integer),
        Col("FileLocation", kText, ColumnKind::Text),
        Col("DownloadTimeStampUTC", "datetime", ColumnKind::Time),
        Col("LastAccessedTimeStampUTC", "datetime", ColumnKind::Time),
        Col("Status", kText, ColumnKind::Text),
        Col("DownloadRetryCount", "integer", ColumnKind::Integer),
        Col("ServeCount", "integer", ColumnKind::Integer),
        Col("Deleted", "bool", ColumnKind::Bool),
        Col("ErrorCode", kText, ColumnKind::Text),
        Col("HTTPStatus", "integer", ColumnKind::Integer),
        Col("ErrorMessage", kText, ColumnKind::Text),
        Col("Headers", kText, ColumnKind::Text),
        Col("DownloadPath", kText, ColumnKind::Text),
    };
    // The index counts from 0 into columns: index 5 is FileLocation, so package rows are keyed by
    // file location.
    t.primaryKey = 5;  // file_location
    return t;
  }();
  return t;
}

Row Mapping<gateway::PackageDetails>::ToRow(const gateway::PackageDetails& p) {
  // The order must match Table's columns; times and the bool go through TimeValue and BoolValue.
  return Row{p.Checksum,
             p.HashAlgorithm,
             p.RequestedURL,
             p.Filename,
             p.FileSizeInBytes,
             p.FileLocation,
             TimeValue(p.DownloadTimeStampUTC),
             TimeValue(p.LastAccessedTimeStampUTC),
             p.Status,
             p.DownloadRetryCount,
             p.ServeCount,
             BoolValue(p.Deleted),
             p.ErrorCode,
             p.HTTPStatus,
             p.ErrorMessage,
             p.Headers,
             p.DownloadPath};
}

Error Mapping<gateway::PackageDetails>::FromRow(Row&& r, gateway::PackageDetails& p) {
  // A row whose column count differs from 17 is rejected before any field is set.
  if (r.size() != 17) return Error::New("package_details: unexpected number of columns");
  Error e;
  // Reading stops at the first failing column, leaving p partly filled.
  if ((e = ReadText(std::move(r[0]), p.Checksum))) return e;
  if ((e = ReadText(std::move(r[1]), p.HashAlgorithm))) return e;
  if ((e = ReadText(std::move(r[2]), p.RequestedURL))) return e;
  if ((e = ReadText(std::move(r[3]), p.Filename))) return e;
  // Numbers, times and bools are read from the cell without moving it.
  if ((e = ReadInt(r[4], p.FileSizeInBytes))) return e;
  if ((e = ReadText(std::move(r[5]), p.FileLocation))) return e;
  if ((e = ReadTime(r[6], p.DownloadTimeStampUTC))) return e;
  if ((e = ReadTime(r[7], p.LastAccessedTimeStampUTC))) return e;
  if ((e = ReadText(std::move(r[8]), p.Status))) return e;
  if ((e = ReadInt(r[9], p.DownloadRetryCount))) return e;
  if ((e = ReadInt(r[10], p.ServeCount))) return e;
  if ((e = ReadBool(r[11], p.Deleted))) return e;
  if ((e = ReadText(std::move(r[12]), p.ErrorCode))) return e;
  if ((e = ReadInt(r[13], p.HTTPStatus))) return e;
  if ((e = ReadText(std::move(r[14]), p.ErrorMessage))) return e;
  if ((e = ReadText(std::move(r[15]), p.Headers))) return e;
  return ReadText(std::move(r[16]), p.DownloadPath);
}

const TableInfo& Mapping<gateway::ClientDetails>::Table() {
  // The primary key index 0 is EndpointId.
  static const TableInfo t{TableName("ClientDetails"),
                           {Col("EndpointId", kText, ColumnKind::Text),
                            Col("Statistics", kText, ColumnKind::Text)},
                           0};
  return t;
}

Row Mapping<gateway::ClientDetails>::ToRow(const gateway::ClientDetails& c) {
  // Statistics is stored as its encoded text, unchanged.
  return Row{c.EndpointId, c.Statistics};
}

Error Mapping<gateway::ClientDetails>::FromRow(Row&& r, gateway::ClientDetails& c) {
  // A row must have exactly the two columns, EndpointId then Statistics.
  if (r.size() != 2) return Error::New("client_details: unexpected number of columns");
  if (auto e = ReadText(std::move(r[0]), c.EndpointId)) return e;
  return ReadText(std::move(r[1]), c.Statistics);
}

}  // namespace fenwary::sqlite
