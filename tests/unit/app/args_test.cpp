/*
 * Tests ApplyArgs, which copies a program's argv into the app's global path variables and into a
 * service-init record. ResetDefaults restores the globals before each case and after the test,
 * because ApplyArgs changes them. The globals change only when at least five arguments follow the
 * program name. The record's config path comes from a non-empty first argument, its log path from
 * the second argument, and its directory from the program path's parent.
 */
#include "src/app/args.h"

#include <gtest/gtest.h>

#include "src/app/app.h"

namespace fenwary::app {
namespace {

struct Settings {
  std::string config, log, a2p, p2a, logger;  // app variables afterwards
  std::string configPath, logPath, exeDir;    // the argument record
};

// These values must equal dcfg, dlog and the pipe names that the cases expect.
void ResetDefaults() {
  ConfigFile = "gateway_agent_plugin_cfg.json";
  LogFile = "kst_gateway_plugin.log";
  AgentToPluginPipe = "\\\\.\\pipe\\CoreToGateway";
  PluginToAgentPipe = "\\\\.\\pipe\\GatewayToCore";
  LoggerPipe = "\\\\.\\pipe\\logger";
}

TEST(ArgsTest, Rules) {
  const std::string dcfg = "gateway_agent_plugin_cfg.json", dlog = "kst_gateway_plugin.log";
  const std::string da2p = "\\\\.\\pipe\\CoreToGateway", dp2a = "\\\\.\\pipe\\GatewayToCore",
                    dlogger = "\\\\.\\pipe\\logger";
  struct {
    const char* name;
    std::vector<std::string> argv;
    Settings want;
  } cases[] = {
      {"no arguments", {"/opt/gw/bin/prog"}, {dcfg, dlog, da2p, dp2a, dlogger, dcfg, dlog, "/opt/gw/bin"}},
      {"empty vector", {}, {dcfg, dlog, da2p, dp2a, dlogger, dcfg, dlog, ""}},
      {"bare program name", {"prog"}, {dcfg, dlog, da2p, dp2a, dlogger, dcfg, dlog, "."}},
      {"one argument", {"prog", "c.json"}, {dcfg, dlog, da2p, dp2a, dlogger, "c.json", dlog, "."}},
      {"four arguments keep the socket defaults",
       {"prog", "c.json", "l.log", "a", "b"},
       {dcfg, dlog, da2p, dp2a, dlogger, "c.json", "l.log", "."}},
      {"five arguments",
       {"bin/prog", "c.json", "l.log", "a2p", "p2a", "lg"},
       {"c.json", "l.log", "a2p", "p2a", "lg", "c.json", "l.log", "bin"}},
      {"more than five: extras ignored",
       {"prog", "c.json", "l.log", "a2p", "p2a", "lg", "x", "y"},
       {"c.json", "l.log", "a2p", "p2a", "lg", "c.json", "l.log", "."}},
      {"five with an empty configuration path",
       {"prog", "", "l.log", "a2p", "p2a", "lg"},
       {"", "l.log", "a2p", "p2a", "lg", "", "l.log", "."}},
      {"fewer than five with an empty configuration path",
       {"prog", "", "l.log"},
       {dcfg, dlog, da2p, dp2a, dlogger, dcfg, "l.log", "."}},
      {"empty program path", {"", "c.json"}, {dcfg, dlog, da2p, dp2a, dlogger, "c.json", dlog, ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResetDefaults();
    // A new record for each case keeps paths from one case out of the next.
    auto rec = clar::NewServiceInit();
    ApplyArgs(c.argv, *rec);
    EXPECT_EQ(ConfigFile, c.want.config);
    EXPECT_EQ(LogFile, c.want.log);
    EXPECT_EQ(AgentToPluginPipe, c.want.a2p);
    EXPECT_EQ(PluginToAgentPipe, c.want.p2a);
    EXPECT_EQ(LoggerPipe, c.want.logger);
    EXPECT_EQ(rec->GetConfigPath(), c.want.configPath);
    EXPECT_EQ(rec->GetLogFilePath(), c.want.logPath);
    EXPECT_EQ(rec->GetExecutablePath(), c.want.exeDir);
  }
  ResetDefaults();
}

TEST(ArgsTest, SingletonIsOneRecord) {
  // The argv entry "c" replaces "a" as the config path. The log stays "b" because argv has no
  // second argument.
  clar::GetServiceInit().SetupOsArgs("a", "b", {"/x/prog", "c"}, 1, 5);
  EXPECT_EQ(&clar::GetServiceInit(), &clar::GetServiceInit());
  EXPECT_EQ(clar::GetServiceInit().GetConfigPath(), "c");
  EXPECT_EQ(clar::GetServiceInit().GetLogFilePath(), "b");
  EXPECT_EQ(clar::GetServiceInit().GetExecutablePath(), "/x");
}

}  // namespace
}  // namespace fenwary::app
