// The shared records of the package catalogue, the client statistics and the
// replies built from them, with their JSON forms.
//
// JSON forms: keys in field order; a key is left out when its value is the
// empty text, 0 or false (time stamps of the package record and of the
// client statistics are always written, as RFC 3339 UTC with up to nine
// fraction digits); the characters <, > and & inside texts are written as
// \u003c, \u003e and \u0026. Decoding accepts any key order, ignores unknown
// keys, leaves a field unchanged for a missing key or null, and fails on a
// value of the wrong JSON type.
//
// Records are plain values; copy them freely between threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "apimodel/gateway/json_writer.h"
#include "common/runtime/error.h"
#include "common/runtime/timeutil.h"

namespace fenwary::gateway {

// Status words of a package record. Case matters, and "DoesNotExists" keeps
// its spelling: clients and stored rows match it as written.
inline constexpr std::string_view Downloading = "Downloading";
inline constexpr std::string_view Downloaded = "Downloaded";
inline constexpr std::string_view Blacklisted = "Blacklisted";
inline constexpr std::string_view DoesNotExists = "DoesNotExists";

// One package file known to the gateway, keyed by FileLocation.
struct PackageDetails {
  std::string Checksum;
  std::string HashAlgorithm;
  std::string RequestedURL;
  std::string Filename;
  int64_t FileSizeInBytes = 0;
  std::string FileLocation;
  Time DownloadTimeStampUTC;
  Time LastAccessedTimeStampUTC;
  std::string Status;
  int64_t DownloadRetryCount = 0;
  int64_t ServeCount = 0;
  bool Deleted = false;
  std::string ErrorCode;
  int64_t HTTPStatus = 0;
  std::string ErrorMessage;
  std::string Headers;
  std::string DownloadPath;

  bool operator==(const PackageDetails&) const = default;

  std::string ToString() const;        // "%v":  {v1 v2 ...}
  std::string ToStringFields() const;  // "%+v": {Checksum:v1 HashAlgorithm:v2 ...}
  void WriteJSON(JsonWriter& w) const;
  std::string ToJSON() const;
  static Result<PackageDetails> FromJSON(std::string_view text);
};

// Per-client serving statistics, stored as JSON text inside ClientDetails.
struct ClientStatistics {
  int64_t TotalBytesServed = 0;
  Time LastRequestedTimeStampUTC;

  bool operator==(const ClientStatistics&) const = default;

  std::string ToString() const;
  std::string ToStringFields() const;
  // Both keys always written: {"totalBytesServed":n,"lastRequestedTimeStampUTC":"..."}
  void WriteJSON(JsonWriter& w) const;
  std::string ToJSON() const;
  static Result<ClientStatistics> FromJSON(std::string_view text);
};

// One row of per-client statistics, keyed by EndpointId.
struct ClientDetails {
  std::string EndpointId;
  std::string Statistics;  // ClientStatistics as compact JSON

  bool operator==(const ClientDetails&) const = default;

  // Decodes Statistics; the value holds what could be decoded, error() the
  // decoding failure if any.
  Result<ClientStatistics> GetStatistics() const;
  // Encodes `values` into Statistics; on failure the field is unchanged.
  Error SetStatistics(const ClientStatistics& values);

  std::string ToString() const;
  std::string ToStringFields() const;
  void WriteJSON(JsonWriter& w) const;
  std::string ToJSON() const;
  static Result<ClientDetails> FromJSON(std::string_view text);
};

// Body of every JSON reply of the package HTTP server.
struct PackageStatus {
  std::string Status;
  int64_t Code = 0;
  std::string Message;

  bool operator==(const PackageStatus&) const = default;

  std::string ToString() const;
  std::string ToStringFields() const;
  void WriteJSON(JsonWriter& w) const;
  std::string ToJSON() const;  // compact, no trailing line feed
  // Appends what ToJSON gives for {status, code, message}, without building
  // the record or a writer.
  static void AppendJSON(std::string& out, std::string_view status, int64_t code,
                         std::string_view message);
  static Result<PackageStatus> FromJSON(std::string_view text);
};

// Body of the statistics reply to the agent core.
struct Statistics {
  int64_t DownloadFolderSizeInBytes = 0;
  std::vector<PackageDetails> HostedPackages;
  std::vector<PackageDetails> BlacklistedPackages;
  std::vector<ClientDetails> ClientStats;

  bool operator==(const Statistics&) const = default;

  std::string ToString() const;
  std::string ToStringFields() const;
  void WriteJSON(JsonWriter& w) const;
  std::string ToJSON() const;  // compact; "{}" with nothing to report
  static Result<Statistics> FromJSON(std::string_view text);
};

// Correlation identifier handed to catalogue and database operations.
struct Transaction {
  std::string TransactionID;

  bool operator==(const Transaction&) const = default;

  std::string ToString() const;
  std::string ToStringFields() const;
  void WriteJSON(JsonWriter& w) const;
  std::string ToJSON() const;
  static Result<Transaction> FromJSON(std::string_view text);
};

}  // namespace fenwary::gateway
