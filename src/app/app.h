// Process-wide settings of the gateway program: the five values taken from
// the argument vector at start-up, and the service name.
#pragma once

#include <chrono>
#include <string>

namespace fenwary::app {

extern std::string ConfigFile;         // default "gateway_agent_plugin_cfg.json"
extern std::string LogFile;            // default "kst_gateway_plugin.log"
extern std::string AgentToPluginPipe;  // default "\\.\pipe\CoreToGateway"
extern std::string PluginToAgentPipe;  // default "\\.\pipe\GatewayToCore"
extern std::string LoggerPipe;         // default "\\.\pipe\logger"
extern const std::string ServiceName;  // "GATEWAY-PLUGIN"

// Time-out for dialling the logger socket.
inline constexpr std::chrono::milliseconds oneMin{60000};

}  // namespace fenwary::app
