// Start-up of the real gateway program: arguments, configuration, logger
// socket, version command, interrupt and exit status.
#include <signal.h>

#include "tests/e2e/e2e_fixture.h"

namespace fenwary::e2e {
namespace {

using StartupTest = GatewayTest;

TEST_F(StartupTest, LogLinesGoToTheLoggerSocketAndInterruptEndsWithZero) {
  WriteConfig();
  auto& gw = StartGateway();
  // On failure the gateway's standard error is printed, so a start-up failure shows its cause.
  ASSERT_TRUE(WaitReady()) << gw.Stderr();

  // Before the socket is dialled the lines go to the file.
  EXPECT_TRUE(tree_->WaitForLogFile("Configuration MaxAllowedSizeInMB: 20000, OldDownloadsToKeepInDays : 40", 5s));
  // Absence from core_'s text shows this line was written only to the file, never to the socket.
  EXPECT_EQ(core_.LogText().find("Configuration MaxAllowedSizeInMB"), std::string::npos);
  // One text line per entry: date, host, service, transaction, caller, level.
  auto lines = core_.LogLines();
  // ASSERT rather than EXPECT, because lines[0] below would be out of range on an empty list.
  ASSERT_FALSE(lines.empty());
  // The repeated name must appear as two adjacent space-separated fields of the first socket line.
  EXPECT_NE(lines[0].find(" GATEWAY-PLUGIN GATEWAY-PLUGIN "), std::string::npos) << lines[0];
  // The level is padded to a fixed width before the message, and the first line sent to the socket
  // is the pipe start.
  EXPECT_NE(lines[0].find("INFO   starting gateway server pipe"), std::string::npos) << lines[0];

  // A second interrupt right after the first changes nothing.
  gw.Signal(SIGINT);
  gw.Signal(SIGINT);
  // WaitExit gives an empty optional if the process is still running after 30 seconds.
  auto status = gw.WaitExit(30s);
  ASSERT_TRUE(status.has_value()) << "still running after the interrupt";
  EXPECT_EQ(*status, 0);
  // The cancellation line is looked for in what core_ received, so the socket is still written to
  // during shutdown.
  EXPECT_TRUE(core_.WaitForLogLine("main context has been cancelled. Stop gateway server pipe", 5s));
}

TEST_F(StartupTest, AbsentLoggerSocketEndsWithZeroAndAppInitFailed) {
  // Restarting core_ with an empty logger path leaves no logger socket for the gateway to dial.
  core_.Stop();
  ASSERT_FALSE(core_.Start(tree_->pluginToAgent, ""));
  WriteConfig();
  auto& gw = StartGateway();
  // Without a logger the gateway ends on its own, and with 0 rather than the 1 of a configuration
  // failure.
  auto status = gw.WaitExit(10s);
  ASSERT_TRUE(status.has_value()) << "still running without a logger socket";
  EXPECT_EQ(*status, 0);
  // The dial error names the configured logger path, so the expected text is built from
  // tree_->logger.
  EXPECT_NE(tree_->LogFileText().find("AppInitFailed error in initializing app with error dial unix " + tree_->logger),
            std::string::npos)
      << tree_->LogFileText();
  // The agent-to-plugin socket is never created, so the gateway stops before serving.
  EXPECT_FALSE(IsSocket(tree_->agentToPlugin));
}

TEST_F(StartupTest, ConfigurationThatCannotBeLoadedEndsWithOne) {
  struct {
    const char* name;
    const char* text;  // nullptr: no file
    // The config file is still written; only the path argument args[1] is emptied.
    bool emptyPath;
  } cases[] = {
      {"malformed", "{\"port\":", false},
      {"empty file", "", false},
      {"wrong type", "{\"port\":\"8090\"}", false},
      {"missing file", nullptr, false},
      {"empty path among five arguments", "{}", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both files are removed first, so a log line or config left by the previous case cannot
    // satisfy this one.
    std::remove(tree_->LogFilePath().c_str());
    std::remove(tree_->config.c_str());
    // The missing-file case skips this write, leaving the path absent.
    if (c.text) tree_->WriteFile(tree_->config, c.text);
    auto args = tree_->FiveArgs();
    if (c.emptyPath) args[1] = "";
    auto& gw = StartGateway(args);
    auto status = gw.WaitExit(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 1);
    const std::string log = tree_->LogFileText();
    // Both the outer load error and the inner JSON reading error must be logged, even for a
    // missing file or an empty path.
    EXPECT_NE(log.find("ConfigLoadFailed failed to load config with error: "), std::string::npos) << log;
    EXPECT_NE(log.find("ReadingConfigFailed reading configuration from JSON ("), std::string::npos) << log;
    // The gateway exits before dialling the logger, so core_ receives nothing.
    EXPECT_TRUE(core_.LogLines().empty());
  }
}

TEST_F(StartupTest, VersionPrintsTheRecordAndStartsNothing) {
  // The single argument "Version" prints a JSON record and exits without serving.
  auto& gw = StartGateway({tree_->program, "Version"});
  auto status = gw.WaitExit(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  const std::string out = gw.Stdout();
  ASSERT_FALSE(out.empty());
  // The record is printed without a trailing newline.
  EXPECT_NE(out.back(), '\n');
  auto j = nlohmann::json::parse(out);
  EXPECT_EQ(j["name"], "fenwary-gateway-plugin.exe");
  EXPECT_EQ(j["file_version"], "1.0.375.0");
  EXPECT_EQ(j["product_version"], "1.0.375");
  EXPECT_EQ(j["compiled_on"], "2025-12-08T17:24:50Z");
  EXPECT_EQ(j["lastModifiedOn"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(j["build_sha"], "");
  // running_since depends on when the process started, so only its presence is checked.
  EXPECT_TRUE(j.contains("running_since"));
  EXPECT_TRUE(core_.LogLines().empty());
}

TEST_F(StartupTest, HelpShowsTheProgramAndItsFiveArguments) {
  auto& gw = StartGateway({tree_->program, "--help"});
  auto status = gw.WaitExit(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  EXPECT_NE(gw.Stdout().find("Usage: fenwary-gateway-plugin [OPTIONS] <config file> <log file> <agent-to-plugin socket> "
                             "<plugin-to-agent socket> <logger socket>\n"),
            std::string::npos)
      << gw.Stdout();
  // The usage text names the program without the ".exe" suffix that the version record's name
  // carries.
  EXPECT_EQ(gw.Stdout().find(".exe"), std::string::npos) << gw.Stdout();
}

TEST_F(StartupTest, UnknownOptionIsIncorrectUsage) {
  WriteConfig();
  auto& gw = StartGateway({tree_->program, "-x", tree_->config});
  auto status = gw.WaitExit(10s);
  ASSERT_TRUE(status.has_value());
  // Incorrect usage still exits with 0; the usage message goes to standard output and the init
  // failure to the log file.
  EXPECT_EQ(*status, 0);
  EXPECT_NE(gw.Stdout().find("Incorrect Usage."), std::string::npos) << gw.Stdout();
  EXPECT_NE(tree_->LogFileText().find("AppInitFailed error in initializing app with error "), std::string::npos);
  EXPECT_TRUE(core_.LogLines().empty());
}

// Without all five arguments the sockets keep their default names, which
// are files of odd names in the working directory.
TEST_F(StartupTest, FewerThanFiveArgumentsUseTheDefaultSockets) {
  // Both default names are built under tree_->bin, the gateway's working directory, so the test
  // can look for them there.
  const std::string defLogger = tree_->bin + "/\\\\.\\pipe\\logger";
  const std::string defAgentToPlugin = tree_->bin + "/\\\\.\\pipe\\CoreToGateway";
  core_.Stop();
  // core_ listens only on the default logger name, so the gateway's lines reach it only if the
  // default is used.
  ASSERT_FALSE(core_.Start("", defLogger));

  struct {
    const char* name;
    bool noArgs;
  } cases[] = {{"no arguments", true}, {"four arguments", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv{tree_->program};
    if (c.noArgs) {
      WriteConfig();  // gateway_agent_plugin_cfg.json in the working directory
    } else {
      // The first argument still selects the configuration file.
      tree_->WriteFile(tree_->config, "not json");
      auto cfg = tree_->DefaultConfig(port_);
      tree_->WriteFile(tree_->bin + "/other.json", cfg.dump());
      // Four arguments leave out the logger socket; the two agent sockets given here are ignored
      // as well, as the check below shows.
      argv = {tree_->program, "other.json", "x.log", tree_->agentToPlugin, tree_->pluginToAgent};
    }
    auto& gw = StartGateway(argv);
    // Stops at whichever comes first, the default socket appearing or the gateway exiting; the
    // next line tells which.
    ASSERT_TRUE(Eventually([&] { return IsSocket(defAgentToPlugin) || !gw.Running(); }, 20s));
    ASSERT_TRUE(gw.Running()) << tree_->LogFileText();
    EXPECT_FALSE(IsSocket(tree_->agentToPlugin));
    // A line reaching core_ on the default logger socket confirms the default logger name was
    // used.
    EXPECT_TRUE(core_.WaitForLogLine("starting gateway server pipe", 10s));
    // Interrupt returns the exit status as an optional, leaving no gateway running for the next
    // case.
    auto status = Interrupt();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
  }
}

}  // namespace
}  // namespace fenwary::e2e
