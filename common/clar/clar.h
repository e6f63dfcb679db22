// The argument record: which configuration file and log file the process was
// started with, and the folder of its executable.
//
// One process-wide instance (GetServiceInit) is made on first use. Start-up
// fills it once on the main thread before any other thread reads it.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace fenwary::clar {

class ServiceInit {
 public:
  virtual ~ServiceInit() = default;
  // Stores both defaults and indices; a present, non-empty args[configIndex]
  // (args[logIndex]) replaces the default; a non-empty args[0] gives the
  // executable's folder.
  virtual void SetupOsArgs(const std::string& defaultConfig, const std::string& defaultLog,
                           const std::vector<std::string>& args, int configIndex, int logIndex) = 0;
  virtual std::string GetConfigPath() const = 0;
  virtual std::string GetLogFilePath() const = 0;
  virtual std::string GetExecutablePath() const = 0;
};

// A fresh, independent record (tests).
std::unique_ptr<ServiceInit> NewServiceInit();
// The process-wide record (`serviceInitSingleton`).
ServiceInit& GetServiceInit();

}  // namespace fenwary::clar
