/*
 * Keeps the argument record behind one mutex. SetupOsArgs overwrites both paths and both indices
 * on every call, and each getter returns a copy under the lock. GetServiceInit hands out one
 * function-local instance; NewServiceInit makes independent ones.
 */
#include "common/clar/clar.h"

#include <mutex>

#include "common/runtime/paths.h"
#include "common/runtime/thread_annotations.h"

namespace fenwary::clar {
namespace {

class serviceInit final : public ServiceInit {
 public:
  void SetupOsArgs(const std::string& defaultConfig, const std::string& defaultLog,
                   const std::vector<std::string>& args, int configIndex, int logIndex) override {
    MutexLock l(mu_);
    configFilePath_ = defaultConfig;
    logFilePath_ = defaultLog;
    configIndex_ = configIndex;
    logIndex_ = logIndex;
    // An index counts only if it is non-negative, inside args and non-empty. With args {prog, "",
    // log.txt}, configIndex 1 and logIndex 2, the default config is kept and log.txt is used.
    auto present = [&](int i) {
      return i >= 0 && static_cast<size_t>(i) < args.size() && !args[static_cast<size_t>(i)].empty();
    };
    if (present(configIndex)) configFilePath_ = args[static_cast<size_t>(configIndex)];
    if (present(logIndex)) logFilePath_ = args[static_cast<size_t>(logIndex)];
    // An empty or absent args[0] leaves any earlier executablePath_ unchanged.
    if (!args.empty() && !args[0].empty()) executablePath_ = paths::Dir(args[0]);
  }
  std::string GetConfigPath() const override {
    MutexLock l(mu_);
    return configFilePath_;
  }
  std::string GetLogFilePath() const override {
    MutexLock l(mu_);
    return logFilePath_;
  }
  std::string GetExecutablePath() const override {
    MutexLock l(mu_);
    return executablePath_;
  }

 private:
  mutable Mutex mu_;
  std::string configFilePath_ GUARDED_BY(mu_);
  int configIndex_ GUARDED_BY(mu_) = 0;
  std::string logFilePath_ GUARDED_BY(mu_);
  int logIndex_ GUARDED_BY(mu_) = 0;
  std::string executablePath_ GUARDED_BY(mu_);
};

}  // namespace

std::unique_ptr<ServiceInit> NewServiceInit() { return std::make_unique<serviceInit>(); }

ServiceInit& GetServiceInit() {
  // Built on first call with thread-safe static initialisation.
  static serviceInit serviceInitSingleton;
  return serviceInitSingleton;
}

}  // namespace fenwary::clar
