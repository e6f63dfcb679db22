/*
 * Sets up and drives a gateway process for end-to-end tests. A TempTree makes a private directory
 * with bin, db and download folders, socket paths and a symlink to the gateway binary. A
 * FakeAgentCore listens on the plugin-to-agent and logger sockets and collects reports and log
 * lines. Process spawns a program with its stdout and stderr read by two threads. GatewayTest ties
 * these together: SetUp makes the tree, picks a port and starts the core before any gateway runs;
 * a test writes a config, starts the gateway and waits for it; TearDown stops the gateway, then
 * the core, then removes the tree.
 */
#include "tests/e2e/e2e_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace fenwary::e2e {

namespace fs = std::filesystem;

std::string GatewayBinary() { return GW_GATEWAY_BIN; }
std::string AgentCoreBinary() { return GW_AGENT_CORE_BIN; }

// Binding port 0 on loopback lets the kernel choose a free port, read back with getsockname; the
// socket is closed before returning. Any failure yields 0, which SetUp rejects.
int FreeTcpPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  int port = 0;
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

// A missing or unreadable file reads as an empty string, so pollers such as the log searches
// simply keep waiting.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// lstat does not follow symlinks, so only a socket at the path itself counts.
bool IsSocket(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// ---- TempTree ----------------------------------------------------------------

TempTree::TempTree() {
  // Short paths: socket paths must fit in 108 bytes.
  char tmpl[] = "/tmp/gwe2eXXXXXX";
  // mkdtemp fills in the XXXXXX of tmpl in place. Throwing here means the fixture never runs
  // against a half-made tree.
  if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  root = tmpl;
  bin = root + "/bin";
  db = root + "/db";
  download = root + "/download";
  fs::create_directories(bin);
  fs::create_directories(db);
  fs::create_directories(download);
  config = bin + "/gateway_agent_plugin_cfg.json";
  agentToPlugin = root + "/a2p.sock";
  pluginToAgent = root + "/p2a.sock";
  logger = root + "/log.sock";
  program = bin + "/fenwary-gateway-plugin";
  // The gateway is started as bin/fenwary-gateway-plugin with bin as its working directory, which
  // is where LogFilePath looks for its log file.
  fs::create_symlink(GatewayBinary(), program);
}

// The error_code overload keeps the destructor from throwing when removal fails.
TempTree::~TempTree() {
  std::error_code ec;
  fs::remove_all(root, ec);
}

// These are the defaults; GatewayTest::WriteConfig replaces them key by key, so an override of a
// nested key such as pluginPath replaces the whole object.
nlohmann::ordered_json TempTree::DefaultConfig(int port) const {
  nlohmann::ordered_json j;
  j["pluginPath"] = {{"shutdown", "/shutdown"}, {"reloadConfig", "/reload"}, {"statistics", "/statistics"},
                     {"purging", "/purging"}};
  j["agentPath"] = {{"data", "/errors"}};
  j["brokerPath"] = {{"brokerErrorsPath", "/broker/errors"}, {"brokerStatisticsPath", "/broker/statistics"}};
  j["logLevel"] = "INFO";
  j["hostname"] = "127.0.0.1";
  j["port"] = port;
  j["downloadRetry"] = 3;
  j["downloadRetryDelayInSeconds"] = 10;
  j["maxConcurrentRequests"] = 50;
  j["dBSyncTimeInSeconds"] = 30;
  j["downloadPath"] = download;
  return j;
}

void TempTree::WriteConfig(const nlohmann::ordered_json& cfg) const { WriteFile(config, cfg.dump(2)); }

void TempTree::WriteFile(const std::string& path, const std::string& text) const {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string TempTree::LogFilePath() const { return bin + "/fenwary-gateway-plugin.log"; }

std::string TempTree::LogFileText() const { return ReadFile(LogFilePath()); }

bool TempTree::WaitForLogFile(const std::string& needle, Millis timeout) const {
  return Eventually([&] { return LogFileText().find(needle) != std::string::npos; }, timeout);
}

// The program path followed by five arguments in a fixed order: config, plugin log,
// agent-to-plugin socket, plugin-to-agent socket, logger socket.
std::vector<std::string> TempTree::FiveArgs() const {
  return {program, config, bin + "/kst_gateway_plugin.log", agentToPlugin, pluginToAgent, logger};
}

// ---- FakeAgentCore -------------------------------------------------------------

Error FakeAgentCore::Start(const std::string& pluginToAgent, const std::string& logger) {
  agentcore::CoreListener::Callbacks cb;
  cb.onReport = [this](const agentcore::HttpMessage& m) {
    std::lock_guard<std::mutex> l(mu_);
    reports_.push_back(m);
  };
  // While HoldLogLines(true) is in force, this callback blocks the thread that delivers log lines;
  // lines are kept in arrival order once released.
  cb.onLogLine = [this](const std::string& line) {
    std::unique_lock<std::mutex> l(mu_);
    released_.wait(l, [&] { return !held_; });
    lines_.push_back(line);
  };
  auto r = agentcore::CoreListener::Start(pluginToAgent, logger, cb);
  if (!r.ok()) return r.error();
  listener_ = std::move(r.value());
  return {};
}

void FakeAgentCore::HoldLogLines(bool hold) {
  std::lock_guard<std::mutex> l(mu_);
  held_ = hold;
  // Wakes any log-line callback waiting on held_.
  released_.notify_all();
}

void FakeAgentCore::Stop() {
  // A callback blocked on held_ would keep the listener's reading threads from ending, so the hold
  // is lifted before Stop joins them.
  HoldLogLines(false);  // the reading threads are joined
  if (listener_) listener_->Stop();
  listener_.reset();
}

std::vector<agentcore::HttpMessage> FakeAgentCore::Reports() {
  std::lock_guard<std::mutex> l(mu_);
  return reports_;
}

std::vector<std::string> FakeAgentCore::LogLines() {
  std::lock_guard<std::mutex> l(mu_);
  return lines_;
}

std::string FakeAgentCore::LogText() {
  std::string out;
  for (const auto& l : LogLines()) out += l + "\n";
  return out;
}

bool FakeAgentCore::WaitForLogLine(const std::string& needle, Millis timeout) {
  return Eventually([&] { return LogText().find(needle) != std::string::npos; }, timeout);
}

// Returns the first collected report whose raw text contains the needle, or nullopt once the
// timeout passes.
std::optional<agentcore::HttpMessage> FakeAgentCore::WaitForReport(const std::string& needle, Millis timeout) {
  std::optional<agentcore::HttpMessage> found;
  Eventually(
      [&] {
        for (const auto& r : Reports()) {
          if (r.raw.find(needle) != std::string::npos) {
            found = r;
            return true;
          }
        }
        return false;
      },
      timeout);
  return found;
}

// ---- Process ---------------------------------------------------------------------

Result<std::unique_ptr<Process>> Process::Start(const std::vector<std::string>& argv, const std::string& cwd) {
  if (argv.empty()) return Error::New("no program");
  // O_CLOEXEC keeps these descriptors out of the child; the dup2 actions give the child plain
  // stdout and stderr without that flag.
  int outPipe[2], errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return Errorf("pipe: %s", std::strerror(errno));
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    return Errorf("pipe: %s", std::strerror(errno));
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&fa, errPipe[1], STDERR_FILENO);
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());

  // The child starts with no blocked signals and default actions, whatever
  // the test process has set up.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // posix_spawn takes non-const char pointers, so the arguments are copied into strings this
  // function owns, ending with the required null entry.
  std::vector<char*> args;
  std::vector<std::string> copy = argv;
  for (auto& a : copy) args.push_back(a.data());
  args.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, copy[0].c_str(), &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (rc != 0) {
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    return Errorf("spawn %s: %s", copy[0], std::strerror(rc));
  }

  std::unique_ptr<Process> p(new Process());
  p->pid_ = pid;
  // Each reader appends to the member chosen by the member pointer, under mu_, retrying on EINTR
  // and stopping at end of file or on an error; it then closes its read end.
  auto reader = [](Process* self, int fd, std::string Process::*buf) {
    char tmp[4096];
    for (;;) {
      ssize_t n = ::read(fd, tmp, sizeof tmp);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::lock_guard<std::mutex> l(self->mu_);
      (self->*buf).append(tmp, static_cast<size_t>(n));
    }
    ::close(fd);
  };
  p->outReader_ = std::thread(reader, p.get(), outPipe[0], &Process::out_);
  p->errReader_ = std::thread(reader, p.get(), errPipe[0], &Process::err_);
  return p;
}

Process::~Process() {
  // A child that was never reaped is killed and waited for, so no zombie remains; the readers are
  // then joined after its pipes close.
  if (!exit_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    Reap(status);
  }
  if (outReader_.joinable()) outReader_.join();
  if (errReader_.joinable()) errReader_.join();
}

void Process::Reap(int status) {
  // Uses the shell convention: a normal exit keeps its code, and death by a signal gives 128 plus
  // the signal number, e.g. 137 for SIGKILL.
  exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void Process::Signal(int sig) {
  // Once the child has been reaped its pid may belong to another process, so no signal is sent
  // after that.
  if (!exit_) ::kill(pid_, sig);
}

std::optional<int> Process::WaitExit(Millis timeout) {
  if (exit_) return exit_;
  // Polls waitpid with WNOHANG until the child is reaped or the timeout passes.
  Eventually(
      [&] {
        int status = 0;
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
          Reap(status);
          return true;
        }
        return false;
      },
      timeout);
  // The readers are joined only after a confirmed exit, so Stdout and Stderr then hold the
  // complete output.
  if (exit_) {
    // The output is complete once the pipes are drained.
    if (outReader_.joinable()) outReader_.join();
    if (errReader_.joinable()) errReader_.join();
  }
  return exit_;
}

bool Process::Running() { return !WaitExit(0ms).has_value(); }

std::string Process::Stdout() {
  std::lock_guard<std::mutex> l(mu_);
  return out_;
}

std::string Process::Stderr() {
  std::lock_guard<std::mutex> l(mu_);
  return err_;
}

Result<std::string> SendCommand(const std::string& socket, const std::string& path, Millis timeout) {
  return agentcore::SendCommand(socket, path, timeout);
}

// ---- GatewayTest -------------------------------------------------------------------

void GatewayTest::SetUp() {
  tree_ = std::make_unique<TempTree>();
  port_ = FreeTcpPort();
  // Starting the core before any gateway means its sockets are already listening when the gateway
  // connects.
  ASSERT_NE(port_, 0);
  Error err = core_.Start(tree_->pluginToAgent, tree_->logger);
  ASSERT_FALSE(err) << err.Text();
}

void GatewayTest::TearDown() {
  // Destroying the Process kills the gateway if it still runs, so it stops writing to the core
  // before the core's sockets close.
  gw_.reset();
  core_.Stop();
  if (HasFailure() && tree_) {
    std::cerr << "---- gateway log file ----\n" << tree_->LogFileText() << "---- agent core log lines ----\n"
              << core_.LogText();
  }
  tree_.reset();
}

void GatewayTest::WriteConfig(const nlohmann::ordered_json& overrides) {
  auto cfg = tree_->DefaultConfig(port_);
  for (auto& [k, v] : overrides.items()) cfg[k] = v;
  tree_->WriteConfig(cfg);
}

Process& GatewayTest::StartGateway() { return StartGateway(tree_->FiveArgs()); }

Process& GatewayTest::StartGateway(const std::vector<std::string>& argv) {
  auto p = Process::Start(argv, tree_->bin);
  if (!p.ok()) throw std::runtime_error(p.error().Text());
  gw_ = std::move(p.value());
  return *gw_;
}

bool GatewayTest::WaitReady(Millis timeout) {
  // Ends early if the gateway exits before making its socket; the short-circuit then returns false
  // without waiting on the core's log.
  return Eventually([&] { return IsSocket(tree_->agentToPlugin) || (gw_ && !gw_->Running()); }, timeout) &&
         IsSocket(tree_->agentToPlugin) && core_.WaitForLogLine("starting gateway server pipe", timeout);
}

std::optional<int> GatewayTest::Interrupt(Millis timeout) {
  gw_->Signal(SIGINT);
  return gw_->WaitExit(timeout);
}

size_t GatewayTest::WriteBacks() {
  const std::string text = core_.LogText();
  const std::string done = "MEMORY TO SQLITE SYNC DONE";
  size_t n = 0;
  // Counts every occurrence of the sync line, stepping one past each match.
  for (size_t p = text.find(done); p != std::string::npos; p = text.find(done, p + 1)) ++n;
  return n;
}

bool GatewayTest::WaitPersisted(Millis timeout) {
  const size_t before = WriteBacks();
  // A sync may already be running when this is called, so waiting for two more guarantees that at
  // least one whole sync began after the call.
  return Eventually([&] { return WriteBacks() >= before + 2; }, timeout);
}

}  // namespace fenwary::e2e
