// How the two record types of the local database map to SQLite tables:
// "package_details" keyed by "file_location" and "client_details" keyed by
// "endpoint_id". Column names follow the store's naming rule from the field
// names; declared types are fixed here.
#pragma once

#include "apimodel/gateway/records.h"
#include "common/sqlite/sqlite.h"

namespace fenwary::sqlite {

template <>
struct Mapping<gateway::PackageDetails> {
  static const TableInfo& Table();
  static Row ToRow(const gateway::PackageDetails& p);
  static Error FromRow(Row&& row, gateway::PackageDetails& p);
};

template <>
struct Mapping<gateway::ClientDetails> {
  static const TableInfo& Table();
  static Row ToRow(const gateway::ClientDetails& c);
  static Error FromRow(Row&& row, gateway::ClientDetails& c);
};

}  // namespace fenwary::sqlite
