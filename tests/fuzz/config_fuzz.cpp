// The configuration loader: decoding a file's bytes, and the whole load
// (read, complete, bound) when the file names its download folder.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "src/config/config_loader.h"

namespace {

// A file of this process; the load reads the configuration from a path.
// The name is never destroyed: the exit handler that removes the file runs
// after the destructors of statics made before it was registered.
const std::string& ConfigFile() {
  static const std::string* const path = [] {
    const char* tmp = std::getenv("TMPDIR");
    auto* p = new std::string(std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                              "/gw-fuzz-config-" + std::to_string(::getpid()) + ".json");
    std::atexit([] { std::remove(ConfigFile().c_str()); });
    return p;
  }();
  return *path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto cfg = fenwary::config::DecodeConfig(bytes);
  if (!cfg.ok()) return 0;
  (void)fenwary::config::ParseStrAttributesToInt64(cfg.value());
  // Without a folder the load would create the default one beside the
  // working directory.
  if (cfg.value().DownloadPath.empty()) return 0;
  if (std::FILE* f = std::fopen(ConfigFile().c_str(), "wb")) {
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    fenwary::config::SConfigPath = ConfigFile();
    auto loaded = fenwary::config::ReadConfig();
    if (loaded.ok() && loaded.value()->DownloadPath.empty()) __builtin_trap();
  }
  return 0;
}
