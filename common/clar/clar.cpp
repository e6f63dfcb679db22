#include "common/clar/clar.h"

#include <mutex>

#include "common/runtime/paths.h"

namespace fenwary::clar {
namespace {

class serviceInit final : public ServiceInit {
 public:
  void SetupOsArgs(const std::string& defaultConfig, const std::string& defaultLog,
                   const std::vector<std::string>& args, int configIndex, int logIndex) override {
    std::lock_guard<std::mutex> l(mu_);
    configFilePath_ = defaultConfig;
    logFilePath_ = defaultLog;
    configIndex_ = configIndex;
    logIndex_ = logIndex;
    auto present = [&](int i) {
      return i >= 0 && static_cast<size_t>(i) < args.size() && !args[static_cast<size_t>(i)].empty();
    };
    if (present(configIndex)) configFilePath_ = args[static_cast<size_t>(configIndex)];
    if (present(logIndex)) logFilePath_ = args[static_cast<size_t>(logIndex)];
    if (!args.empty() && !args[0].empty()) executablePath_ = paths::Dir(args[0]);
  }
  std::string GetConfigPath() const override {
    std::lock_guard<std::mutex> l(mu_);
    return configFilePath_;
  }
  std::string GetLogFilePath() const override {
    std::lock_guard<std::mutex> l(mu_);
    return logFilePath_;
  }
  std::string GetExecutablePath() const override {
    std::lock_guard<std::mutex> l(mu_);
    return executablePath_;
  }

 private:
  mutable std::mutex mu_;
  std::string configFilePath_;  // guarded by mu_
  int configIndex_ = 0;         // guarded by mu_
  std::string logFilePath_;     // guarded by mu_
  int logIndex_ = 0;            // guarded by mu_
  std::string executablePath_;  // guarded by mu_
};

}  // namespace

std::unique_ptr<ServiceInit> NewServiceInit() { return std::make_unique<serviceInit>(); }

ServiceInit& GetServiceInit() {
  static serviceInit serviceInitSingleton;
  return serviceInitSingleton;
}

}  // namespace fenwary::clar
