/*
 * Default values of the process-wide settings. ApplyArgs replaces the five strings from a full
 * argument vector, while ServiceName stays fixed.
 */
#include "src/app/app.h"

namespace fenwary::app {

std::string ConfigFile = "gateway_agent_plugin_cfg.json";
std::string LogFile = "kst_gateway_plugin.log";
std::string AgentToPluginPipe = "\\\\.\\pipe\\CoreToGateway";
std::string PluginToAgentPipe = "\\\\.\\pipe\\GatewayToCore";
std::string LoggerPipe = "\\\\.\\pipe\\logger";
const std::string ServiceName = "GATEWAY-PLUGIN";

}  // namespace fenwary::app
