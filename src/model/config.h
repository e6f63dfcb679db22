// The gateway's configuration record and its process-wide holder.
//
// A record is built by a load, completed, published with ReplaceConfig and
// never modified afterwards, so readers may keep the shared pointer as long
// as they like. Loading lives in src/config/.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/logger/log.h"
#include "common/runtime/thread_annotations.h"

namespace fenwary::model {

struct PluginPath {
  std::string Shutdown, ReloadConfig, Statistics, Purging;
};
struct AgentPath {
  std::string Data;
};
struct BrokerPath {
  std::string BrokerErrorsPath, BrokerStatisticsPath;
};

struct Config {
  model::PluginPath PluginPath;
  model::AgentPath AgentPath;
  model::BrokerPath BrokerPath;
  logger::LogLevel LogLevel;  // unset (empty name) when absent
  int64_t MaxLogFileSizeInMB = 0;
  int64_t OldLogFileToKeep = 0;
  std::string DownloadPath;
  std::string Hostname;
  int64_t Port = 0;
  int64_t DownloadRetry = 0;
  int64_t DownloadRetryDelayInSeconds = 0;  // seconds
  int64_t MaxConcurrentRequests = 0;
  std::string OldDownloadsToKeepInDays;
  std::string MaxAllowedSizeInMB;
  int64_t DBSyncTimeInSeconds = 0;  // seconds
  std::vector<std::string> PrimaryHeaders;
  bool EnableSecDescOnNamedPipe = false;
  std::string DefaultChecksumAlgo;
  // Byte ranges and validators on "/file/" and ranged resumption of
  // upstream transfers; false gives the plain whole-file replies. Left out
  // of the text forms below, whose layout is fixed.
  bool EnableRangeRequests = true;
  // Transfers of packages at once ("maxConcurrentDownloads"); 0 or less:
  // the default of 32. Not part of the text forms.
  int64_t MaxConcurrentDownloads = 0;
  // Hours between passes that re-hash the downloaded packages
  // ("scrubIntervalInHours", fractions allowed, at least one minute); 0 or
  // less: no passes. Not part of the text forms.
  double ScrubIntervalInHours = 24;
  // Read rate of those passes in MiB per second
  // ("scrubReadRateInMBPerSecond", at least 1); 0 or less: the default of
  // 50.
  double ScrubReadRateInMBPerSecond = 50;
  int64_t OldDownloadsToKeepInDaysInt = 0;  // derived: days
  int64_t MaxAllowedSizeInMBInt = 0;        // derived: MiB

  // "%v": values in braces; "%+v": with field names.
  std::string ToString() const;
  std::string ToStringFields() const;
};

using ConfigPtr = std::shared_ptr<const Config>;

// The process-wide holder (`SafeConfig`).
class sConfig {
 public:
  // The current record; an empty record before the first load.
  ConfigPtr Get() const;
  void ReplaceConfig(ConfigPtr cfg);

 private:
  mutable Mutex mu_;
  ConfigPtr cfg_ GUARDED_BY(mu_);
};

sConfig& SafeConfig();

}  // namespace fenwary::model
