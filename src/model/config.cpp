/*
 * Formats the configuration record as text and keeps the process-wide current record behind a
 * mutex. Get hands out shared pointers to records that are never modified, so ReplaceConfig leaves
 * records already handed out intact.
 */
#include "src/model/config.h"

#include "common/runtime/strfmt.h"

namespace fenwary::model {

std::string Config::ToString() const {
  // Values only, in the same order as ToStringFields; EnableRangeRequests, MaxConcurrentDownloads
  // and the two scrub settings are not printed.
  return strfmt::Format(
      "{{%s %s %s %s} {%s} {%s %s} %s %d %d %s %s %d %d %d %d %s %s %d %v %t %s %d %d}",
      PluginPath.Shutdown, PluginPath.ReloadConfig, PluginPath.Statistics, PluginPath.Purging,
      AgentPath.Data, BrokerPath.BrokerErrorsPath, BrokerPath.BrokerStatisticsPath,
      LogLevel.name, MaxLogFileSizeInMB, OldLogFileToKeep, DownloadPath, Hostname, Port,
      DownloadRetry, DownloadRetryDelayInSeconds, MaxConcurrentRequests,
      OldDownloadsToKeepInDays, MaxAllowedSizeInMB, DBSyncTimeInSeconds, PrimaryHeaders,
      EnableSecDescOnNamedPipe, DefaultChecksumAlgo, OldDownloadsToKeepInDaysInt,
      MaxAllowedSizeInMBInt);
}

std::string Config::ToStringFields() const {
  // OldDownloadsToKeepInDays and MaxAllowedSizeInMB print as the raw strings; the Int fields
  // beside them hold the derived numbers.
  return strfmt::Format(
      "{PluginPath:{Shutdown:%s ReloadConfig:%s Statistics:%s Purging:%s} "
      "AgentPath:{Data:%s} "
      "BrokerPath:{BrokerErrorsPath:%s BrokerStatisticsPath:%s} "
      "LogLevel:%s MaxLogFileSizeInMB:%d OldLogFileToKeep:%d DownloadPath:%s Hostname:%s "
      "Port:%d DownloadRetry:%d DownloadRetryDelayInSeconds:%d MaxConcurrentRequests:%d "
      "OldDownloadsToKeepInDays:%s MaxAllowedSizeInMB:%s DBSyncTimeInSeconds:%d "
      "PrimaryHeaders:%v EnableSecDescOnNamedPipe:%t DefaultChecksumAlgo:%s "
      "OldDownloadsToKeepInDaysInt:%d MaxAllowedSizeInMBInt:%d}",
      PluginPath.Shutdown, PluginPath.ReloadConfig, PluginPath.Statistics, PluginPath.Purging,
      AgentPath.Data, BrokerPath.BrokerErrorsPath, BrokerPath.BrokerStatisticsPath,
      LogLevel.name, MaxLogFileSizeInMB, OldLogFileToKeep, DownloadPath, Hostname, Port,
      DownloadRetry, DownloadRetryDelayInSeconds, MaxConcurrentRequests,
      OldDownloadsToKeepInDays, MaxAllowedSizeInMB, DBSyncTimeInSeconds, PrimaryHeaders,
      EnableSecDescOnNamedPipe, DefaultChecksumAlgo, OldDownloadsToKeepInDaysInt,
      MaxAllowedSizeInMBInt);
}

ConfigPtr sConfig::Get() const {
  MutexLock l(mu_);
  if (!cfg_) {
    // Before the first load readers get an empty record rather than null.
    static const ConfigPtr empty = std::make_shared<const Config>();
    // Every call before the first ReplaceConfig returns this same pointer, built once by the
    // function-local static.
    return empty;
  }
  return cfg_;
}

void sConfig::ReplaceConfig(ConfigPtr cfg) {
  MutexLock l(mu_);
  // Passing null returns the holder to the state where Get gives the empty record.
  cfg_ = std::move(cfg);
}

sConfig& SafeConfig() {
  static sConfig holder;
  return holder;
}

}  // namespace fenwary::model
