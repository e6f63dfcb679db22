#include "src/app/args.h"

#include "src/app/app.h"

namespace fenwary::app {

void ApplyArgs(const std::vector<std::string>& args, clar::ServiceInit& rec) {
  // The socket paths only come as a full set; a partial vector keeps the
  // defaults.
  if (args.size() > 5) {
    LogFile = args[2];
    ConfigFile = args[1];
    PluginToAgentPipe = args[4];
    AgentToPluginPipe = args[3];
    LoggerPipe = args[5];
  }
  rec.SetupOsArgs(ConfigFile, LogFile, args, 1, 2);
}

}  // namespace fenwary::app
