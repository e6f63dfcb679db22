// agent-core: a stand-in for the local management agent that hosts the
// gateway plug-in.
//
//   agent-core serve --dir D        listen for error reports and log lines
//   agent-core send --socket S --path /x   send one command, print the reply
//   agent-core run [--dir D | --state-dir S --cache-dir C --log-dir L]
//                  [--config F] [--gateway PATH] [--port N]
//                                   make the folders, listen, launch the
//                                   gateway with its five arguments
//   agent-core reload [--dir D | --state-dir S] [--config F]
//                                   send the configured reload command
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/runtime/stop_signals.h"
#include "common/runtime/text.h"
#include "tools/agent-core/agent_core.h"

namespace fs = std::filesystem;
using namespace fenwary;

namespace {

// Socket files, in <dir>/sockets/.
constexpr const char* kSockets = "sockets";
// File names joined under <state>/sockets. Run passes all three full paths to the gateway as
// arguments.
constexpr const char* kAgentToPlugin = "agent-to-plugin.sock";
constexpr const char* kPluginToAgent = "plugin-to-agent.sock";
constexpr const char* kLogger = "logger.sock";
// Both run and reload look for this name in <state>/bin when --config is not given.
constexpr const char* kConfigName = "gateway_agent_plugin_cfg.json";

// Serializes stdout across the listener callback threads, the signal forwarder and the main
// thread, so their lines never interleave.
std::mutex g_outMu;

void Out(const std::string& text) {
  std::lock_guard<std::mutex> l(g_outMu);
  std::cout << text << std::flush;
}

// Each report is printed with a single Out call, so its lines stay together even when reports
// arrive on several threads at once. A body that lacks a final line feed gets one for display.
agentcore::CoreListener::Callbacks PrintingCallbacks() {
  agentcore::CoreListener::Callbacks cb;
  cb.onReport = [](const agentcore::HttpMessage& m) {
    std::string text = "[report] " + m.startLine + "\n";
    for (const auto& [k, v] : m.headers) text += "[report]   " + k + ": " + v + "\n";
    text += m.body;
    if (!m.body.empty() && m.body.back() != '\n') text += "\n";
    Out(text);
  };
  cb.onLogLine = [](const std::string& line) { Out("[log] " + line + "\n"); };
  cb.onError = [](const std::string& e) { Out("[agent-core] " + e + "\n"); };
  return cb;
}

// ordered_json keeps keys in insertion order, so the file is written in this order. MakeTree
// writes these values only when the file is missing, with downloadPath set to the cache folder.
std::string DefaultConfig(const fs::path& downloadDir, int port) {
  nlohmann::ordered_json j;
  j["pluginPath"] = {{"shutdown", "/shutdown"},
                     {"reloadConfig", "/reload"},
                     {"statistics", "/statistics"},
                     {"purging", "/purging"}};
  j["agentPath"] = {{"data", "/errors"}};
  j["brokerPath"] = {{"brokerErrorsPath", "/broker/errors"}, {"brokerStatisticsPath", "/broker/statistics"}};
  j["logLevel"] = "INFO";
  j["port"] = port;
  j["downloadRetry"] = 3;
  j["downloadRetryDelayInSeconds"] = 10;
  j["dBSyncTimeInSeconds"] = 30;
  j["maxConcurrentRequests"] = 50;
  j["downloadPath"] = downloadDir.string();
  return j.dump(2) + "\n";
}

// The stop signals are blocked before Start creates any thread, so the listener threads inherit
// the mask and the sigwait below receives the signal.
int Serve(const std::string& reportsPath, const std::string& loggerPath) {
  sigset_t set = BlockStopSignals();
  auto l = agentcore::CoreListener::Start(reportsPath, loggerPath, PrintingCallbacks());
  if (!l.ok()) {
    std::cerr << "agent-core: cannot listen: " << l.error().Text() << "\n";
    return 1;
  }
  Out("listening for error reports on " + (reportsPath.empty() ? "(none)" : reportsPath) + "\nlistening for log lines on " +
      (loggerPath.empty() ? "(none)" : loggerPath) + "\nCtrl-C to stop\n");
  int sig = 0;
  // Any one signal in the set ends serve; which signal it was is not used.
  sigwait(&set, &sig);
  l.value()->Stop();
  return 0;
}

// Sends one command and prints the raw reply. With `needSuccess` only a 2xx
// reply succeeds, so a service manager sees a command that did not take.
int Send(const std::string& socket, const std::string& path, int timeoutSec, bool needSuccess = false) {
  // Exit codes: 1 for a transport error, and with needSuccess also for an empty or non-2xx reply;
  // 2 for an empty reply without needSuccess; 0 otherwise.
  auto r = agentcore::SendCommand(socket, path, std::chrono::seconds(timeoutSec));
  if (!r.ok()) {
    std::cerr << "agent-core: " << r.error().Text() << "\n";
    return 1;
  }
  if (r.value().empty()) {
    std::cerr << "agent-core: the gateway closed the connection without a reply (the command failed; see its log)\n";
    return needSuccess ? 1 : 2;
  }
  // Only the literal prefix "HTTP/1.1 2" counts as success, so a reply with any other version
  // string fails.
  if (needSuccess && r.value().rfind("HTTP/1.1 2", 0) != 0) {
    std::cerr << "agent-core: the command failed:\n" << r.value() << "\n";
    return 1;
  }
  std::cout << r.value();
  if (r.value().back() != '\n') std::cout << "\n";
  return 0;
}

// Makes `at` a link to `target`, replacing a link but nothing else.
Error Link(const fs::path& target, const fs::path& at) {
  // Each filesystem call that takes ec resets it. Only the outcome of create_symlink is therefore
  // checked at the end.
  std::error_code ec;
  auto st = fs::symlink_status(at, ec);
  // symlink_status does not follow the link, so a missing path passes, and so does any link, even
  // a dangling one.
  if (fs::exists(st) && !fs::is_symlink(st)) {
    return Errorf("%s exists and is not a link; remove it or choose other folders", at.string());
  }
  fs::create_directories(at.parent_path(), ec);
  // Removing a missing path is not an error, so a first run and a rerun take the same steps.
  fs::remove(at, ec);
  fs::create_symlink(target, at, ec);
  if (ec) return Errorf("cannot link %s: %s", at.string(), ec.message());
  return {};
}

// The folders of a run. The gateway works in <state>/bin, so its database
// is <state>/db/gateway_db.db and its default download folder
// <state>/plugin/gateway/download; the sockets are in <state>/sockets. Its
// log file lands beside the program it is started as, so the link to the
// program is made in the log folder. `run --dir D` is the layout with
// state D, cache D/download and log folder D/bin.
struct Layout {
  fs::path state, cache, log, config;
  // Set only when --cache-dir was given. MakeTree then may link the gateway's default download
  // folder to the cache.
  bool cacheGiven = false;
};

// Example: run --dir run started in /srv/w gives state /srv/w/run, cache /srv/w/run/download, log
// /srv/w/run/bin and config /srv/w/run/bin/gateway_agent_plugin_cfg.json.
Result<Layout> ResolveLayout(const std::string& dirArg, const std::string& stateArg, const std::string& cacheArg,
                             const std::string& logArg, const std::string& configArg) {
  auto abs = [](const std::string& arg, const char* what) -> Result<fs::path> {
    std::error_code ec;
    fs::path p = fs::absolute(arg, ec).lexically_normal();
    // An empty argument is refused here, whatever absolute returned for it.
    if (ec || arg.empty()) return Errorf("bad %s %q", what, arg);
    // lexically_normal keeps a trailing slash as an empty file name. Dropping it turns "/a/b/"
    // into "/a/b", so later joins and the program comparison in MakeTree match.
    if (p.has_parent_path() && p.filename().empty()) p = p.parent_path();  // no trailing slash
    return p;
  };
  Layout l;
  // --state-dir takes precedence over --dir, and the error names whichever option was used.
  auto state = abs(stateArg.empty() ? dirArg : stateArg, stateArg.empty() ? "--dir" : "--state-dir");
  if (!state.ok()) return state.error();
  l.state = state.value();
  l.cacheGiven = !cacheArg.empty();
  // Each entry binds an argument to its field in l, so one loop fills all three fields. The
  // fallbacks are computed from l.state, which is already set above.
  struct {
    const std::string& arg;
    const char* what;
    fs::path fallback;
    fs::path& out;
  } rest[] = {{cacheArg, "--cache-dir", l.state / "download", l.cache},
              {logArg, "--log-dir", l.state / "bin", l.log},
              {configArg, "--config", l.state / "bin" / kConfigName, l.config}};
  for (auto& r : rest) {
    if (r.arg.empty()) {
      r.out = r.fallback;
      continue;
    }
    auto p = abs(r.arg, r.what);
    if (!p.ok()) return p.error();
    r.out = p.value();
  }
  return l;
}

Result<nlohmann::json> ReadConfig(const fs::path& path) {
  std::ifstream in(path);
  if (!in) return Errorf("cannot read configuration %s", path.string());
  try {
    // The last two arguments enable exceptions and ignore comments, so a configuration containing
    // comments still parses.
    return nlohmann::json::parse(in, nullptr, true, true);
  } catch (const std::exception& e) {
    return Errorf("configuration %s is not JSON: %s", path.string(), e.what());
  }
}

// The value under `keys` in `cfg`, each key matched without regard to letter
// case as the gateway matches them; null when absent.
const nlohmann::json* Lookup(const nlohmann::json& cfg, std::initializer_list<std::string_view> keys) {
  // Example: the keys {"pluginPath","reloadConfig"} find cfg["PLUGINPATH"]["ReloadConfig"]. When
  // several keys differ only in case, the first in the object's sorted key order is taken.
  const nlohmann::json* at = &cfg;
  for (std::string_view key : keys) {
    // A non-object along the path ends the lookup as absent rather than as an error.
    if (!at->is_object()) return nullptr;
    const nlohmann::json* next = nullptr;
    for (const auto& [k, v] : at->items()) {
      if (text::EqualFold(k, key)) {
        next = &v;
        break;
      }
    }
    if (next == nullptr) return nullptr;
    at = next;
  }
  return at;
}

// The tree and the gateway's place in it.
struct Tree {
  // a2p, p2a and logger are the socket paths. program is the path the gateway is started as,
  // inside logDir.
  fs::path dir, bin, logDir, config, a2p, p2a, logger, program;
};

// The order of steps matters. The program is checked first, so a bad --gateway creates nothing on
// disk; then the folders, the configuration and the links follow.
Result<Tree> MakeTree(const Layout& layout, const std::string& gatewayArg, int port, bool portGiven) {
  Tree t;
  std::error_code ec;
  // Check the program before anything is created.
  fs::path gateway = fs::absolute(gatewayArg, ec).lexically_normal();
  // is_regular_file follows links, so a link to the program passes this check.
  if (ec || !fs::is_regular_file(gateway)) return Errorf("gateway program %q not found", gatewayArg);
  if (::access(gateway.c_str(), X_OK) != 0) return Errorf("gateway program %q is not executable", gatewayArg);
  t.dir = layout.state;
  t.bin = t.dir / "bin";
  t.logDir = layout.log;
  for (const auto& d : {t.bin, t.dir / "db", layout.cache, t.logDir, t.dir / kSockets}) {
    fs::create_directories(d, ec);
    if (ec) return Errorf("cannot create %s: %s", d.string(), ec.message());
  }
  t.config = layout.config;
  t.a2p = t.dir / kSockets / kAgentToPlugin;
  t.p2a = t.dir / kSockets / kPluginToAgent;
  t.logger = t.dir / kSockets / kLogger;

  // An existing file is never overwritten. The stream check after writing also catches a failure
  // to open the file.
  if (!fs::exists(t.config)) {
    std::ofstream out(t.config);
    out << DefaultConfig(layout.cache, port);
    if (!out) return Errorf("cannot write %s", t.config.string());
    Out("wrote default configuration " + t.config.string() + "\n");
  } else {
    Out("using existing configuration " + t.config.string() + "\n");
    if (portGiven) Out("note: --port is only used when the configuration is written; edit the file instead\n");
  }

  // A configuration without "downloadPath" downloads into the gateway's
  // default folder, which is made a link to the cache folder.
  if (layout.cacheGiven) {
    auto cfg = ReadConfig(t.config);
    if (!cfg.ok()) return cfg.error();
    const nlohmann::json* given = Lookup(cfg.value(), {"downloadPath"});
    // The link is made when the key is missing or holds an empty string. Any other value, null
    // included, leaves the default folder untouched.
    if (given == nullptr || *given == "") {
      if (auto err = Link(layout.cache, t.dir / "plugin" / "gateway" / "download")) return err;
    }
  }

  // Example: a gateway at /opt/g/fenwary-gateway-plugin with log folder /srv/w/bin gives program
  // /srv/w/bin/fenwary-gateway-plugin, a link to the real file. When the gateway already sits in
  // the log folder, no link is made.
  t.program = t.logDir / gateway.filename();
  if (t.program != gateway) {
    if (auto err = Link(gateway, t.program)) return err;
  }
  return t;
}

// Sends the reload command the configuration names.
int Reload(const Layout& layout, int timeoutSec) {
  auto cfg = ReadConfig(layout.config);
  if (!cfg.ok()) {
    std::cerr << "agent-core reload: " << cfg.error().Text() << "\n";
    return 1;
  }
  const nlohmann::json* path = Lookup(cfg.value(), {"pluginPath", "reloadConfig"});
  // The configured path gets the same request-target check as send --path before anything is sent.
  if (path == nullptr || !path->is_string() || !agentcore::ValidRequestTarget(path->get<std::string>())) {
    std::cerr << "agent-core reload: " << layout.config.string() << " names no reload command (pluginPath.reloadConfig)\n";
    return 2;
  }
  return Send((layout.state / kSockets / kAgentToPlugin).string(), path->get<std::string>(), timeoutSec, true);
}

void PrintHowTo(const Tree& t, int pid) {
  std::string port = "?", host = "127.0.0.1";
  nlohmann::json cfg;
  std::vector<std::string> commands;
  try {
    std::ifstream in(t.config);
    cfg = nlohmann::json::parse(in, nullptr, true, true);
    // dump prints the JSON form, so a numeric port shows as 8090 and a string port shows with its
    // quotes.
    if (cfg.contains("port")) port = cfg["port"].dump();
    if (cfg.contains("hostname") && cfg["hostname"].is_string() && !cfg["hostname"].get<std::string>().empty()) {
      host = cfg["hostname"].get<std::string>();
    }
    if (cfg.contains("pluginPath") && cfg["pluginPath"].is_object()) {
      for (auto& [k, v] : cfg["pluginPath"].items()) {
        if (v.is_string()) commands.push_back(v.get<std::string>());
      }
    }
  } catch (const std::exception&) {
  }
  std::string text = "gateway started, pid " + std::to_string(pid) + "\n";
  text += "  package requests: http://" + host + ":" + port + "/download/  (headers url, checksumType, checksumValue, endpointID, hostName)\n";
  text += "  commands:\n";
  for (const auto& c : commands) {
    text += "    agent-core send --socket " + t.a2p.string() + " --path " + c + "\n";
  }
  text += "  gateway log file: " + (t.logDir / (t.program.filename().string() + ".log")).string() + "\n";
  text += "  Ctrl-C stops the gateway\n";
  Out(text);
}

// The stop signals are blocked before any thread or child exists. The listeners are started before
// the fork, so the sockets exist when the gateway starts.
int Run(const Layout& layout, const std::string& gatewayArg, int port, bool portGiven) {
  sigset_t set = BlockStopSignals();
  auto tree = MakeTree(layout, gatewayArg, port, portGiven);
  if (!tree.ok()) {
    std::cerr << "agent-core: " << tree.error().Text() << "\n";
    return 1;
  }
  const Tree& t = tree.value();
  auto l = agentcore::CoreListener::Start(t.p2a.string(), t.logger.string(), PrintingCallbacks());
  if (!l.ok()) {
    std::cerr << "agent-core: cannot listen: " << l.error().Text() << "\n";
    return 1;
  }

  // argv[0] is the program path in the log folder. The five arguments that follow are the
  // configuration, the log file path and the three socket paths.
  std::vector<std::string> args = {t.program.string(), t.config.string(), (t.logDir / "kst_gateway_plugin.log").string(),
                                   t.a2p.string(), t.p2a.string(), t.logger.string()};
  std::vector<char*> argv;
  // argv points into the strings of args, so args must outlive it. Both, like binDir, are built
  // before fork, so the child allocates nothing before exec.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string binDir = t.bin.string();

  // Taken before fork so the child can tell whether it still has this parent.
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    std::cerr << "agent-core: fork: " << std::strerror(errno) << "\n";
    return 1;
  }
  if (pid == 0) {
    // Own process group: a terminal's Ctrl-C reaches the gateway only as the
    // one signal forwarded below.
    ::setpgid(0, 0);
    // If agent-core itself dies, the gateway is interrupted rather than orphaned.
    ::prctl(PR_SET_PDEATHSIG, SIGINT);
    // If the parent died before PR_SET_PDEATHSIG took effect, the child has been reparented and
    // getppid differs, so the child exits instead of running unwatched.
    if (::getppid() != parent) _exit(127);
    // The child inherits the blocked stop signals. Clearing the mask before exec lets the gateway
    // receive the forwarded SIGINT.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // The gateway runs in bin, so its relative paths resolve against the state folder's bin.
    if (::chdir(binDir.c_str()) != 0) _exit(127);
    ::execv(argv[0], argv.data());
    // Reached only when execv fails. Exit code 127 matches the earlier child failures.
    _exit(127);
  }
  PrintHowTo(t, pid);

  // Lets the forwarder tell the signal sent by pthread_kill after waitpid apart from one to
  // forward, so it returns instead.
  std::atomic<bool> done{false};
  std::thread forwarder([&] {
    for (;;) {
      int sig = 0;
      // sigwait returns an error number and does not set errno. On failure the loop simply waits
      // again.
      if (sigwait(&set, &sig) != 0) continue;
      if (done.load()) return;
      // Whatever signal arrives is forwarded as SIGINT. The child has its own process group, so
      // this is the only way it gets a terminal's interrupt.
      Out("[agent-core] forwarding interrupt to the gateway\n");
      ::kill(pid, SIGINT);
    }
  });

  int status = 0;
  // Retries only when waitpid is interrupted. Any other failure leaves status at 0, which reads as
  // a normal exit with code 0.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  done.store(true);
  ::pthread_kill(forwarder.native_handle(), SIGTERM);
  // The forwarder captures pid, set and done by reference, so it must be joined before they go out
  // of scope.
  forwarder.join();
  l.value()->Stop();

  // A gateway killed by a signal maps to 128 plus the signal number; for SIGINT (2) that gives
  // 130.
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  Out("[agent-core] gateway exited with status " + std::to_string(code) + "\n");
  return code;
}

// The gateway beside this program (a build tree), else where the install
// rules put it relative to this program.
std::string DefaultGateway() {
  // If /proc/self/exe cannot be read, the bare name is returned, and MakeTree resolves it against
  // the current folder.
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return "fenwary-gateway-plugin";
  fs::path beside = self.parent_path() / "fenwary-gateway-plugin";
#ifdef GW_INSTALLED_GATEWAY
  // The installed location is relative to this program's folder and is used only when no gateway
  // sits beside it.
  if (!fs::exists(beside)) return (self.parent_path() / GW_INSTALLED_GATEWAY).lexically_normal().string();
#endif
  return beside.string();
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App cli{"Stand-in for the local agent core that hosts the gateway plug-in", "agent-core"};
  // With a positive count, exactly one subcommand is required. When neither serve nor send ran,
  // the one parsed is therefore run or reload.
  cli.require_subcommand(1);

  std::string serveDir, serveReports, serveLogger;
  auto* serve = cli.add_subcommand("serve", "listen for error reports (answered with 200) and log lines");
  serve->add_option("--dir", serveDir,
                    "working tree: listens on sockets/" + std::string(kPluginToAgent) + " and sockets/" + kLogger);
  serve->add_option("--plugin-to-agent", serveReports, "socket path for error reports");
  serve->add_option("--logger", serveLogger, "socket path for log lines");

  std::string sendSocket, sendPath;
  int sendTimeout = 120;
  auto* send = cli.add_subcommand("send", "send one command to the gateway and print the raw reply");
  send->add_option("--socket", sendSocket, "the gateway's agent-to-plugin socket")->required();
  send->add_option("--path", sendPath, "request target, e.g. /statistics")->required();
  send->add_option("--timeout", sendTimeout, "seconds to wait for the reply")->check(CLI::PositiveNumber);

  // The "run" default is relative and resolves against the current folder in ResolveLayout.
  std::string runDir = "run", runGateway = DefaultGateway(), runConfig, runState, runCache, runLog;
  int runPort = 8090;
  auto* run = cli.add_subcommand("run", "make the folders, listen, and launch the gateway");
  // --state-dir excludes --dir, but --dir has a default, so with neither option the tree is ./run.
  auto* runDirOpt = run->add_option("--dir", runDir, "working tree (bin/, db/, download/, sockets/)")->capture_default_str();
  run->add_option("--config", runConfig, "configuration file, written with defaults when missing (default: <state>/bin/" +
                                             std::string(kConfigName) + ")");
  run->add_option("--state-dir", runState, "state folder: bin/ (the gateway's working directory), db/, sockets/")
      ->excludes(runDirOpt);
  run->add_option("--cache-dir", runCache, "download folder (default: <state>/download)");
  run->add_option("--log-dir", runLog, "folder of the gateway's log file (default: <state>/bin)");
  run->add_option("--gateway", runGateway, "gateway program")->capture_default_str();
  // Its count tells an explicit --port apart from the default 8090, for MakeTree's note about an
  // existing file.
  auto* portOpt = run->add_option("--port", runPort, "package server port for a new configuration")
                      ->check(CLI::Range(1, 65535))
                      ->capture_default_str();

  std::string reloadDir = "run", reloadConfig, reloadState;
  int reloadTimeout = 120;
  auto* reload = cli.add_subcommand("reload", "send the reload command named in the configuration to a running gateway");
  auto* reloadDirOpt = reload->add_option("--dir", reloadDir, "working tree of `run --dir`")->capture_default_str();
  reload->add_option("--config", reloadConfig, "configuration file (default: <state>/bin/" + std::string(kConfigName) + ")");
  reload->add_option("--state-dir", reloadState, "state folder of `run --state-dir`")->excludes(reloadDirOpt);
  reload->add_option("--timeout", reloadTimeout, "seconds to wait for the reply")->check(CLI::PositiveNumber);

  try {
    cli.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // cli.exit prints the help or the parse error and returns the matching exit code.
    return cli.exit(e);
  }

  if (serve->parsed()) {
    // Explicit socket options still take precedence; only missing ones are filled in from
    // <dir>/sockets, which is created first.
    if (!serveDir.empty()) {
      fs::path d = fs::absolute(serveDir) / kSockets;
      std::error_code ec;
      fs::create_directories(d, ec);
      if (ec) {
        std::cerr << "agent-core serve: cannot create " << d.string() << ": " << ec.message() << "\n";
        return 1;
      }
      if (serveReports.empty()) serveReports = (d / kPluginToAgent).string();
      if (serveLogger.empty()) serveLogger = (d / kLogger).string();
    }
    if (serveReports.empty() && serveLogger.empty()) {
      std::cerr << "agent-core serve: give --dir or at least one of --plugin-to-agent, --logger\n";
      return 2;
    }
    return Serve(serveReports, serveLogger);
  }
  if (send->parsed()) {
    // Checked here as well as in SendCommand, so a bad path exits with 2 as a usage error rather
    // than with 1.
    if (!agentcore::ValidRequestTarget(sendPath)) {
      std::cerr << "agent-core send: --path must begin with / and hold no blanks or control characters\n";
      return 2;
    }
    return Send(sendSocket, sendPath, sendTimeout);
  }
  const bool isRun = run->parsed();
  auto layout = isRun ? ResolveLayout(runDir, runState, runCache, runLog, runConfig)
                      : ResolveLayout(reloadDir, reloadState, "", "", reloadConfig);
  if (!layout.ok()) {
    std::cerr << "agent-core: " << layout.error().Text() << "\n";
    return 2;
  }
  if (!isRun) return Reload(layout.value(), reloadTimeout);
  return Run(layout.value(), runGateway, runPort, portOpt->count() > 0);
}
