// The agent-core tool driving the real gateway: run, send, serve.
#include <signal.h>

#include "common/namedpipes/namedpipes.h"
#include "tests/e2e/e2e_fixture.h"

namespace fenwary::e2e {
namespace {

// Starts "run" with the one-folder layout and a chosen port, checks the plugin configuration the
// tool writes, drives "send" against a path the gateway rejects, and ends with SIGINT, which must
// bring the gateway down with status 0.
TEST(AgentCoreToolTest, RunLaunchesTheGatewayAndForwardsTheInterrupt) {
  TempTree tree;
  const std::string dir = tree.root + "/run";
  // The port given with --port must reappear unchanged in the written configuration.
  const int port = FreeTcpPort();
  auto started = Process::Start({AgentCoreBinary(), "run", "--dir", dir, "--gateway", GatewayBinary(), "--port",
                                 std::to_string(port)},
                                tree.root);
  ASSERT_TRUE(started.ok()) << started.error().Text();
  Process& core = *started.value();
  // The configuration and the sockets are inspected only after this line shows up, with a
  // 20-second bound; on failure both output streams are printed.
  ASSERT_TRUE(Eventually([&] { return core.Stdout().find("starting gateway server pipe") != std::string::npos; }, 20s))
      << core.Stdout() << core.Stderr();

  auto cfg = nlohmann::json::parse(ReadFile(dir + "/bin/gateway_agent_plugin_cfg.json"));
  EXPECT_EQ(cfg["pluginPath"]["shutdown"], "/shutdown");
  EXPECT_EQ(cfg["pluginPath"]["reloadConfig"], "/reload");
  EXPECT_EQ(cfg["pluginPath"]["statistics"], "/statistics");
  EXPECT_EQ(cfg["pluginPath"]["purging"], "/purging");
  EXPECT_EQ(cfg["agentPath"]["data"], "/errors");
  EXPECT_EQ(cfg["port"], port);
  // The remaining values are the tool's defaults, since this run passes none of them.
  EXPECT_EQ(cfg["downloadRetry"], 3);
  EXPECT_EQ(cfg["downloadRetryDelayInSeconds"], 10);
  EXPECT_EQ(cfg["dBSyncTimeInSeconds"], 30);
  EXPECT_EQ(cfg["maxConcurrentRequests"], 50);
  EXPECT_EQ(cfg["downloadPath"], dir + "/download");
  EXPECT_TRUE(std::filesystem::is_directory(dir + "/db"));
  // The tool's output must show the statistics path handed on as a "--path" argument.
  EXPECT_NE(core.Stdout().find("--path /statistics"), std::string::npos) << core.Stdout();

  // A path the gateway does not know: it closes without a reply.
  auto send = Process::Start({AgentCoreBinary(), "send", "--socket", dir + "/sockets/agent-to-plugin.sock", "--path", "/nope",
                              "--timeout", "10"},
                             tree.root);
  ASSERT_TRUE(send.ok());
  auto sendStatus = send.value()->WaitExit(20s);
  ASSERT_TRUE(sendStatus.has_value());
  // Exit status 2 is what send gives when the connection closes without a reply; the gateway's own
  // log line below confirms the rejection.
  EXPECT_EQ(*sendStatus, 2) << send.value()->Stderr();
  EXPECT_TRUE(Eventually([&] { return core.Stdout().find("invalid request path, path: /nope") != std::string::npos; }, 10s));

  // Only the tool is signalled; its exit 0 together with the "gateway exited with status 0" line
  // shows the interrupt was passed on and the gateway stopped cleanly.
  core.Signal(SIGINT);
  auto status = core.WaitExit(30s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << core.Stdout() << core.Stderr();
  EXPECT_NE(core.Stdout().find("gateway exited with status 0"), std::string::npos);
}

// The packaged layout: configuration, state, cache and log folders apart;
// the reload command found in the configuration (keys in any letter case).
TEST(AgentCoreToolTest, RunWithSeparateFoldersAndReload) {
  TempTree tree;
  namespace fs = std::filesystem;
  const std::string etc = tree.root + "/etc", state = tree.root + "/lib", cache = tree.root + "/cache",
                    logs = tree.root + "/log", config = etc + "/gateway.json";
  fs::create_directories(etc);
  nlohmann::ordered_json cfg = tree.DefaultConfig(FreeTcpPort());
  // Removing downloadPath lets the tool choose the cache folder, and the capitalised PluginPath
  // and ReloadConfig keys check that keys are matched in any letter case.
  cfg.erase("downloadPath");
  cfg.erase("pluginPath");
  cfg["PluginPath"] = {{"ReloadConfig", "/reload-now"}, {"shutdown", "/shutdown"}};
  tree.WriteFile(config, cfg.dump());

  auto started = Process::Start({AgentCoreBinary(), "run", "--config", config, "--state-dir", state, "--cache-dir", cache,
                                 "--log-dir", logs, "--gateway", GatewayBinary()},
                                tree.root);
  ASSERT_TRUE(started.ok()) << started.error().Text();
  Process& core = *started.value();
  ASSERT_TRUE(Eventually([&] { return core.Stdout().find("starting gateway server pipe") != std::string::npos; }, 20s))
      << core.Stdout() << core.Stderr();

  // The database file and the agent socket are expected under the state folder, each within 10
  // seconds.
  EXPECT_TRUE(Eventually([&] { return fs::is_regular_file(state + "/db/gateway_db.db"); }, 10s));
  EXPECT_TRUE(Eventually([&] { return IsSocket(state + "/sockets/agent-to-plugin.sock"); }, 10s));
  // The gateway's default download folder is the cache; its log is in the log folder.
  EXPECT_EQ(fs::read_symlink(state + "/plugin/gateway/download"), fs::path(cache));
  EXPECT_TRUE(fs::is_directory(cache));
  EXPECT_TRUE(Eventually([&] { return fs::exists(logs + "/fenwary-gateway-plugin.log"); }, 10s));
  EXPECT_FALSE(fs::exists(state + "/bin/fenwary-gateway-plugin.log"));
  // Compared as parsed JSON, so key order and formatting do not matter, only the content.
  EXPECT_EQ(nlohmann::json::parse(ReadFile(config)), nlohmann::json::parse(cfg.dump()));  // left as it was

  // Runs "reload" against the same configuration and state folder plus any extra arguments;
  // returns the exit status (-1 if it has not exited within 30 seconds) and stdout and stderr
  // joined.
  auto reload = [&](std::vector<std::string> extra) {
    std::vector<std::string> argv{AgentCoreBinary(), "reload", "--config", config, "--state-dir", state};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto p = Process::Start(argv, tree.root);
    EXPECT_TRUE(p.ok());
    auto status = p.value()->WaitExit(30s);
    EXPECT_TRUE(status.has_value());
    return std::make_pair(status.value_or(-1), p.value()->Stdout() + p.value()->Stderr());
  };
  auto [status, out] = reload({});
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("RELOADED"), std::string::npos) << out;

  // A configuration the gateway cannot load: no reply, and the reload fails.
  tree.WriteFile(config, "{\"PluginPath\": {\"reloadConfig\": \"/reload-now\"}, \"port\": \"x\"}");
  // The string port makes the configuration unloadable for the gateway; --timeout 10 bounds the
  // wait for the missing reply, and status 1 marks the failure.
  std::tie(status, out) = reload({"--timeout", "10"});
  EXPECT_EQ(status, 1) << out;
  // No reload command named.
  tree.WriteFile(config, "{}");
  std::tie(status, out) = reload({});
  // Status 2 here, not 1: nothing was sent because no reload path was found.
  EXPECT_EQ(status, 2) << out;

  core.Signal(SIGINT);
  auto exit = core.WaitExit(30s);
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(*exit, 0) << core.Stdout() << core.Stderr();
}

// Each argument list must end with its expected exit status and a message on stderr; the numbers
// are the tool's own codes, e.g. 105 for a port above 65535 and 108 for --dir mixed with
// --state-dir.
TEST(AgentCoreToolTest, BadArgumentsAreRefused) {
  TempTree tree;
  struct {
    std::vector<std::string> args;
    int want;
  } cases[] = {
      {{"send", "--socket", tree.root + "/none.sock", "--path", "no-slash"}, 2},
      {{"send", "--socket", tree.root + "/none.sock", "--path", "/x"}, 1},  // nobody listens
      {{"send", "--path", "/x"}, 106},                                      // missing --socket
      {{"run", "--dir", tree.root + "/r", "--gateway", tree.root + "/missing"}, 1},
      {{"run", "--port", "70000"}, 105},
      {{"run", "--dir", tree.root + "/r", "--state-dir", tree.root + "/r"}, 108},  // one layout or the other
      {{"reload", "--dir", tree.root + "/r"}, 1},                                  // no configuration
      {{}, 106},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{AgentCoreBinary()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto p = Process::Start(argv, tree.root);
    ASSERT_TRUE(p.ok());
    auto status = p.value()->WaitExit(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, c.want) << p.value()->Stderr();
    EXPECT_FALSE(p.value()->Stderr().empty());
  }
  // Three cases name tree.root + "/r"; none of them may leave that folder behind.
  EXPECT_FALSE(std::filesystem::exists(tree.root + "/r"));  // nothing made for a missing program
}

// Runs "serve" on a folder, then checks that the log socket prints whole lines with a "[log] "
// prefix and that the report socket answers an HTTP request with 200 and prints its start line
// with "[report] ".
TEST(AgentCoreToolTest, ServePrintsLogLinesAndAnswersReports) {
  TempTree tree;
  auto p = Process::Start({AgentCoreBinary(), "serve", "--dir", tree.root}, tree.root);
  ASSERT_TRUE(p.ok());
  Process& core = *p.value();
  const std::string logSock = tree.root + "/sockets/logger.sock",
                    reportSock = tree.root + "/sockets/plugin-to-agent.sock";
  ASSERT_TRUE(Eventually([&] { return IsSocket(logSock) && IsSocket(reportSock); }, 10s));

  auto lc = namedpipes::Dial(logSock, 5s);
  ASSERT_TRUE(lc.ok());
  // The second line is split over two writes; finding "[log] second line" shows the tool joins
  // pieces until a newline. A false return means the write succeeded.
  ASSERT_FALSE(lc.value()->Write("first line\nsecond "));
  ASSERT_FALSE(lc.value()->Write("line\n"));
  EXPECT_TRUE(Eventually([&] { return core.Stdout().find("[log] second line\n") != std::string::npos; }, 10s));

  auto rc = namedpipes::Dial(reportSock, 5s);
  ASSERT_TRUE(rc.ok());
  // A minimal request: empty Host and a four-byte body announced by Content-Length.
  ASSERT_FALSE(rc.value()->Write("POST /errors HTTP/1.1\r\nHost: \r\nContent-Length: 4\r\n\r\nbody"));
  // The reply must arrive within 10 seconds of now.
  auto reply = agentcore::ReadMessage(*rc.value(), true, std::chrono::steady_clock::now() + 10s);
  ASSERT_TRUE(reply.ok()) << reply.error().Text();
  EXPECT_EQ(reply.value().startLine, "HTTP/1.1 200 OK");
  EXPECT_TRUE(Eventually([&] { return core.Stdout().find("[report] POST /errors HTTP/1.1") != std::string::npos; }, 10s));

  core.Signal(SIGINT);
  auto status = core.WaitExit(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
}

}  // namespace
}  // namespace fenwary::e2e
