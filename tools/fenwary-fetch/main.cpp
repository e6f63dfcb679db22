// fenwary-fetch: fetch one package through the gateway, as the machines on
// the network do.
//
//   fenwary-fetch --gateway http://HOST:PORT --sha256 HEX URL [-o FILE]
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "common/runtime/util.h"
#include "tools/fenwary-fetch/fetch.h"
#include "tools/fenwary-fetch/options.h"

using namespace fenwary;
using namespace fenwary::fetch;

namespace {

// The signal handler only stores into this flag; the fetch checks it while waiting and
// transferring, and a set flag ends the run with status 130.
std::atomic<bool> g_interrupted{false};

void OnSignal(int) { g_interrupted.store(true); }

// sa_flags stays 0, so there is no SA_RESTART: a blocking call hit by SIGINT or SIGTERM fails with
// EINTR, which the file reads and writes retry.
void CatchInterrupts() {
  struct sigaction sa{};
  sa.sa_handler = &OnSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

// Falls back to 80 columns when standard error is not a terminal or reports no width.
int TerminalWidth() {
  winsize ws{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

constexpr const char* kExitStatuses = R"(Exit status:
  0  the file is written and its checksum verified
  1  bad usage, the file cannot be written, or the transfer was cut off
     (FILE.part is kept; the next run resumes it when the gateway offers ranges)
  2  the gateway has blacklisted the package (HTTP 422); --force asks it to try again
  3  the bytes received do not match the checksum (FILE.part is deleted)
  4  the gateway refused the request (HTTP 400 or 412), with its message
  5  the gateway failed (HTTP 500), with its message
  6  the gateway did not have the package within --timeout
  7  the gateway is unreachable (and so is the URL, with --direct-fallback)
130  interrupted (FILE.part is kept)

Progress goes to standard error: a status line and a progress bar on a
terminal, plain lines otherwise.)";

// Usage errors share exit status 1 with the other local failures.
int Usage(const std::string& message) {
  std::cerr << "fenwary-fetch: " << message << "\nRun with --help for more information.\n";
  return static_cast<int>(ExitStatus::kFailed);
}

}  // namespace

int main(int argc, char** argv) {
  process::SetArgs(argc, argv);
  CLI::App app{"Fetch a package through the fenwary gateway: ask it for the package, wait while it\n"
               "downloads it, then fetch the file and check its digest.",
               "fenwary-fetch"};
  app.footer(kExitStatuses);

  std::string gateway, url, output, sha256, sha1, md5, endpointId, hostName, timeoutText = "1h", rateText;
  bool none = false, force = false, quiet = false, directFallback = false;
  app.add_option("--gateway", gateway, "gateway address, http://HOST:PORT")->envname("FENWARY_GATEWAY");
  app.add_option("url", url, "upstream URL of the package")->required();
  app.add_option("-o,--output", output, "file to write, or a folder to write it in (default: the last segment of the URL)");
  auto* o256 = app.add_option("--sha256", sha256, "expected SHA-256 digest (hex)");
  auto* o1 = app.add_option("--sha1", sha1, "expected SHA-1 digest (hex)");
  auto* o5 = app.add_option("--md5", md5, "expected MD5 digest (hex)");
  auto* oNone = app.add_flag("--none", none, "no digest: the gateway keys the package by its URL, nothing is verified");
  app.add_option("--endpoint-id", endpointId, "endpoint ID sent to the gateway (default: the machine id, else the host name)");
  app.add_option("--host-name", hostName, "host name sent to the gateway (default: this host's name)");
  app.add_flag("--force", force, "ask the gateway to download again, also a blacklisted package");
  app.add_option("--timeout", timeoutText, "longest wait for the gateway to have the package (90s, 15m, 1h)")
      ->capture_default_str();
  app.add_flag("-q,--quiet", quiet, "print nothing but errors");
  app.add_flag("--direct-fallback", directFallback,
               "when the gateway is unreachable, fetch the URL directly (still verified)");
  app.add_option("--limit-rate", rateText, "largest transfer rate in bytes per second (200k, 1M)");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // app.exit prints the help or the error; help returns 0 and stays 0, and every parse error
    // becomes 1.
    const int rc = app.exit(e);
    return rc == 0 ? 0 : static_cast<int>(ExitStatus::kFailed);
  }

  Options o;
  o.url = url;
  o.force = force;
  o.directFallback = directFallback;

  // Counts the digest options given; e.g. --sha256 together with --none gives 2 and is refused.
  const int digests = static_cast<int>(o256->count() + o1->count() + o5->count() + oNone->count());
  if (digests != 1) return Usage("say how to check the file: exactly one of --sha256, --sha1, --md5 or --none");
  if (!none) {
    // SHA-256, then SHA-1, then MD5 are tried in the same order as the digest text on the next
    // line, so type and text always match.
    const auto& type = o256->count() ? checksum::SHA256() : o1->count() ? checksum::SHA1() : checksum::MD5();
    auto digest = NormalizeDigest(type, o256->count() ? sha256 : o1->count() ? sha1 : md5);
    if (!digest.ok()) return Usage(digest.error().Text());
    o.type = type;
    o.checksum = digest.value();
  }
  // envname fills --gateway from FENWARY_GATEWAY, so an empty value means neither was given.
  if (gateway.empty()) return Usage("say where the gateway is with --gateway http://HOST:PORT (or FENWARY_GATEWAY)");
  auto gw = NormalizeGateway(gateway);
  if (!gw.ok()) return Usage(gw.error().Text());
  o.gateway = gw.value();
  // Only the presence of "://" is checked here; HttpSession allows only http and https when
  // fetching.
  if (url.find("://") == std::string::npos) return Usage("the package URL must be absolute, got \"" + url + "\"");
  std::error_code ec;
  // With no -o, or an existing directory, the name comes from the URL; e.g. "-o dl" with a
  // directory dl gives "dl/NAME". An error in is_directory counts as not a directory, so the path
  // is then used as the file name.
  if (output.empty() || std::filesystem::is_directory(output, ec)) {
    auto name = OutputFromURL(url);
    if (!name.ok()) return Usage(name.error().Text());
    output = output.empty() ? name.value() : (std::filesystem::path(output) / name.value()).string();
  }
  o.output = output;
  auto timeout = ParseDuration(timeoutText);
  if (!timeout.ok()) return Usage(timeout.error().Text());
  o.timeout = timeout.value();
  if (!rateText.empty()) {
    auto rate = ParseRate(rateText);
    if (!rate.ok()) return Usage(rate.error().Text());
    o.limitRate = rate.value();
  }
  // An empty option means the default is used; the host name falls back to "localhost".
  o.endpointId = endpointId.empty() ? DefaultEndpointId() : endpointId;
  o.hostName = hostName.empty() ? process::Hostname("localhost") : hostName;

  // Quiet wins; otherwise standard error decides between the terminal and plain modes, since all
  // progress goes there.
  const FeedbackMode mode = quiet                    ? FeedbackMode::kQuiet
                            : ::isatty(STDERR_FILENO) ? FeedbackMode::kTerminal
                                                      : FeedbackMode::kPlain;
  Feedback feedback(mode, stderr, TerminalWidth());
  // Handlers go in only after the options are checked, so until then SIGINT and SIGTERM keep their
  // default action.
  CatchInterrupts();
  const Outcome out = Fetch(o, feedback, &g_interrupted);
  // The reason is printed only for failures; a kDone outcome has an empty message.
  if (out.status != ExitStatus::kDone) feedback.Error(out.message);
  // The status number is the exit code, e.g. 130 when interrupted.
  return static_cast<int>(out.status);
}
