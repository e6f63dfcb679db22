// End-to-end test support: a temporary working tree, an in-test agent core
// and the real gateway program started in it.
//
//   TempTree       <root>/bin (working directory, configuration, a link to
//                  the gateway so its log file lands in bin/), <root>/db,
//                  <root>/download and the three socket paths in <root>.
//   FakeAgentCore  listens on the plugin-to-agent socket (keeps each error
//                  report, answers 200) and the logger socket (keeps each
//                  log line).
//   Process        a started program with its standard output and error
//                  captured; killed and reaped on destruction.
//   GatewayTest    a gtest fixture combining the three.
//
// Every wait takes a time limit and polls; nothing sleeps for a fixed time.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/runtime/error.h"
#include "tests/support/eventually.h"
#include "tools/agent-core/agent_core.h"

namespace fenwary::e2e {

using namespace std::chrono_literals;
using Millis = std::chrono::milliseconds;

// The programs under test.
std::string GatewayBinary();
std::string AgentCoreBinary();

using testsupport::Eventually;

// A port on 127.0.0.1 that was free a moment ago.
int FreeTcpPort();

std::string ReadFile(const std::string& path);
bool IsSocket(const std::string& path);

class TempTree {
 public:
  TempTree();
  ~TempTree();
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  std::string root, bin, db, download;
  std::string config;         // bin/gateway_agent_plugin_cfg.json
  std::string agentToPlugin;  // root/a2p.sock: the gateway listens
  std::string pluginToAgent;  // root/p2a.sock: error reports
  std::string logger;         // root/log.sock: log lines
  std::string program;        // bin/fenwary-gateway-plugin (link)

  // A working configuration: the four command paths /shutdown, /reload,
  // /statistics, /purging; agent path /errors; broker paths; hostname
  // 127.0.0.1 and `port`; retries 3, delay 10 s, sync 30 s, 50 requests;
  // downloadPath <root>/download.
  nlohmann::ordered_json DefaultConfig(int port) const;
  void WriteConfig(const nlohmann::ordered_json& cfg) const;
  void WriteFile(const std::string& path, const std::string& text) const;

  // bin/fenwary-gateway-plugin.log: the gateway's own log file.
  std::string LogFilePath() const;
  std::string LogFileText() const;
  bool WaitForLogFile(const std::string& needle, Millis timeout) const;

  // The five arguments the agent core passes (program path first).
  std::vector<std::string> FiveArgs() const;
};

class FakeAgentCore {
 public:
  FakeAgentCore() = default;
  ~FakeAgentCore() { Stop(); }
  // Either path may be empty: that socket is then not listened on.
  Error Start(const std::string& pluginToAgent, const std::string& logger);
  void Stop();

  // While held, each logger connection's reading thread waits in its line
  // callback: the agent core no longer reads its logger socket.
  void HoldLogLines(bool hold);
  std::vector<agentcore::HttpMessage> Reports();
  std::vector<std::string> LogLines();
  std::string LogText();  // every line joined with "\n"
  bool WaitForLogLine(const std::string& needle, Millis timeout);
  // Waits for a report whose raw bytes contain `needle`.
  std::optional<agentcore::HttpMessage> WaitForReport(const std::string& needle, Millis timeout);

 private:
  std::unique_ptr<agentcore::CoreListener> listener_;
  std::mutex mu_;
  std::vector<agentcore::HttpMessage> reports_;  // guarded by mu_
  std::vector<std::string> lines_;               // guarded by mu_
  bool held_ = false;                            // guarded by mu_
  std::condition_variable released_;
};

class Process {
 public:
  // argv[0] is the program path; runs in `cwd` with the test's environment.
  static Result<std::unique_ptr<Process>> Start(const std::vector<std::string>& argv, const std::string& cwd);
  ~Process();

  pid_t pid() const { return pid_; }
  void Signal(int sig);
  // The exit status (128 + signal number when killed by a signal), or
  // nothing when still running after `timeout`.
  std::optional<int> WaitExit(Millis timeout);
  bool Running();
  std::string Stdout();
  std::string Stderr();

 private:
  Process() = default;
  void Reap(int status);

  pid_t pid_ = -1;
  std::optional<int> exit_;
  std::thread outReader_, errReader_;
  std::mutex mu_;
  std::string out_, err_;  // guarded by mu_
};

// One command on the agent-to-plugin socket; the raw reply ("" when the
// gateway closed without answering).
Result<std::string> SendCommand(const std::string& socket, const std::string& path, Millis timeout = 30s);

// Temporary tree + fake agent core on both of its sockets + a free port.
class GatewayTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Writes tree_.DefaultConfig(port_) with `overrides` merged in at the top
  // level.
  void WriteConfig(const nlohmann::ordered_json& overrides = nlohmann::ordered_json::object());
  // Starts the gateway in bin/ with the five arguments (or `argv`).
  Process& StartGateway();
  Process& StartGateway(const std::vector<std::string>& argv);
  // Waits until the gateway listens on its agent-to-plugin socket and has
  // logged that to the fake agent core.
  bool WaitReady(Millis timeout = 20s);
  // SIGINT, then the exit status within `timeout`.
  std::optional<int> Interrupt(Millis timeout = 30s);
  // Write-backs of the catalogue to the database file seen so far.
  size_t WriteBacks();
  // Waits for two more write-backs: whatever the catalogue held when called
  // is then in the file.
  bool WaitPersisted(Millis timeout = 20s);

  std::unique_ptr<TempTree> tree_;
  FakeAgentCore core_;
  std::unique_ptr<Process> gw_;
  int port_ = 0;
};

}  // namespace fenwary::e2e
