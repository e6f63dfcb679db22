/*
 * Runs one apt transport session: it parses the Acquire::fenwary settings from apt's 601 messages
 * and serves each 600 request one at a time. An item carrying Expected-SHA256 goes through the
 * gateway; any other item goes to the mirror. The outcome is turned into a 201 "URI Done" or a 400
 * "URI Failure" message. ItemEvents relays the fetcher's progress as 101, 102 and 200 messages for
 * the item's URI. configError_ is shared state set by Configure: while it is non-empty, every
 * acquire fails with that text.
 */
#include "tools/fenwary-apt-method/method.h"

#include <strings.h>

#include "tools/fenwary-fetch/options.h"

namespace fenwary::aptmethod {
namespace {

// Names are matched case-insensitively and the remainder is lowercased, so
// "ACQUIRE::Fenwary::GateWay" yields the key "gateway".
constexpr std::string_view kPrefix = "Acquire::fenwary::";
constexpr std::string_view kScheme = "fenwary+";
const std::string kNoGateway =
    "Acquire::fenwary::Gateway is not set; add Acquire::fenwary::Gateway \"http://HOST:PORT\"; to apt's configuration";
// fenwary-fetch's hint; apt has no such option.
constexpr std::string_view kForceHint = " (--force asks it to try again)";

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && ::strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// apt's own failure reasons: these it retries (transient) or reports as a
// hash mismatch; any other is shown with the message.
std::string HttpReason(int status) { return "HttpError" + std::to_string(status); }
// Statuses listed here make Fail add "Transient-Failure: true", so apt may retry the item; any
// other HTTP status is final.
bool TransientStatus(int status) {
  return status == 408 || status == 429 || status == 500 || status == 502 || status == 503 || status == 504 ||
         status == 599;
}

// Turns what the shared client reports into apt's progress messages for
// one item.
class ItemEvents : public fetch::FetchEvents {
 public:
  ItemEvents(AptMethod& method, std::string uri) : method_(method), uri_(std::move(uri)) {}

  void Line(std::string_view text) override {
    method_.Send(Message{101, "Log", {}}.Add("URI", uri_).Add("Message", std::string(text)));
  }
  void Waiting(std::string_view name, std::chrono::seconds waited) override {
    // The waiting time is reported in whole seconds, so repeated polls within one second send a
    // single 102 message.
    if (waited.count() == lastWaited_) return;
    lastWaited_ = waited.count();
    method_.Send(Message{102, "Status", {}}
                     .Add("URI", uri_)
                     .Add("Message", "Waiting for the gateway to download " + std::string(name) + " (" +
                                         fetch::HumanDuration(waited) + ")"));
  }
  void TransferStarted(int64_t offset, int64_t total) override {
    if (started_) return;  // a restarted transfer is still the same item
    started_ = true;
    Message m{200, "URI Start", {}};
    m.Add("URI", uri_);
    // An unknown size (0 from a missing Content-Length) is left out rather than sent as zero.
    if (total > 0) m.Add("Size", std::to_string(total));
    if (offset > 0) m.Add("Resume-Point", std::to_string(offset));
    method_.Send(m);
  }
  void Progress(int64_t, int64_t) override {}  // apt watches the file grow
  void EndStatus() override {}

 private:
  AptMethod& method_;
  const std::string uri_;
  // Starts at -1 so that the very first report, even at 0 s waited, is sent.
  int64_t lastWaited_ = -1;
  bool started_ = false;
};

}  // namespace

// Each Config-Item has the form "Name=Value" and is split at the first '=' before either side is
// unquoted, so an encoded "%3d" inside a name cannot move the split. Items without '=' and unknown
// keys under the prefix are ignored. The first bad value stops parsing and returns its error. For
// example, "Acquire::fenwary::Fallback=None" lowercases to "none" and sets kNone.
Result<MethodConfig> ParseConfig(const Message& configuration, MethodConfig config) {
  for (const std::string& item : configuration.All("Config-Item")) {
    const size_t eq = item.find('=');
    if (eq == std::string::npos) continue;
    const std::string name = Unquote(item.substr(0, eq));
    if (!StartsWithNoCase(name, kPrefix)) continue;
    const std::string key = Lower(name.substr(kPrefix.size()));
    const std::string value = Unquote(item.substr(eq + 1));
    if (key == "gateway") {
      auto g = fetch::NormalizeGateway(value);
      if (!g.ok()) return Error::New(name + ": " + g.error().Text());
      config.gateway = g.value();
    } else if (key == "endpointid") {
      if (value.empty() || value.find_first_of("\r\n") != std::string::npos) {
        return Error::New(name + " must be one non-empty line");
      }
      config.endpointId = value;
    } else if (key == "fallback") {
      if (Lower(value) == "direct") {
        config.fallback = Fallback::kDirect;
      } else if (Lower(value) == "none") {
        config.fallback = Fallback::kNone;
      } else {
        return Error::New(name + " must be \"direct\" or \"none\", got \"" + value + "\"");
      }
    } else if (key == "timeout") {
      auto t = fetch::ParseDuration(value);
      if (!t.ok()) return Error::New(name + ": " + t.error().Text());
      config.timeout = t.value();
    }
  }
  // The gateway is checked only after every item has been applied, so an item's position in the
  // list does not matter.
  if (config.gateway.empty()) return Error::New(kNoGateway);
  return config;
}

Result<std::string> UpstreamURL(std::string_view uri) {
  if (StartsWithNoCase(uri, kScheme)) {
    const std::string_view rest = uri.substr(kScheme.size());
    if (StartsWithNoCase(rest, "http://") || StartsWithNoCase(rest, "https://")) return std::string(rest);
  }
  return Error::New("unsupported URI \"" + std::string(uri) + "\": expected fenwary+http:// or fenwary+https://");
}

// configError_ starts as the missing-gateway hint, so a 600 that arrives before any 601 fails with
// a usable message.
AptMethod::AptMethod(ItemFetcher& fetcher, MethodConfig defaults, std::ostream& out)
    : fetcher_(fetcher), defaults_(std::move(defaults)), config_(defaults_), configError_(kNoGateway), out_(out) {}

// Flushing after each message lets apt read it at once, since apt waits on the reply before
// sending more.
void AptMethod::Send(const Message& m) { out_ << Render(m) << std::flush; }

int AptMethod::Run(std::istream& in) {
  Send(Message{100, "Capabilities", {}}
           .Add("Version", "1.0")
           .Add("Send-Config", "true")
           .Add("Send-URI-Encoded", "true"));
  MessageReader reader(in);
  // Messages other than 600 and 601 are read and dropped. The loop ends only at end of input, and
  // the exit status is then always 0.
  while (auto m = reader.Next()) {
    if (m->code == 601) Configure(*m);
    if (m->code == 600) Acquire(*m);
  }
  return 0;
}

void AptMethod::Configure(const Message& m) {
  // Parsing starts from defaults_ every time, so settings from an earlier 601 do not carry over
  // into a later one.
  auto c = ParseConfig(m, defaults_);
  if (c.ok()) {
    config_ = c.value();
    configError_.clear();
  } else {
    // config_ keeps its previous value on failure, but the non-empty error blocks every acquire
    // until a valid 601 arrives.
    configError_ = c.error().Text();
  }
}

void AptMethod::Fail(const std::string& uri, const std::string& message, const std::string& reason,
                     bool transient) {
  Message m{400, "URI Failure", {}};
  m.Add("URI", uri).Add("Message", message);
  if (!reason.empty()) m.Add("FailReason", reason);
  if (transient) m.Add("Transient-Failure", "true");
  Send(m);
}

void AptMethod::Acquire(const Message& m) {
  const std::string uri = m.Get("URI");
  const std::string filename = m.Get("Filename");
  // The checks run in this order: the configuration error, then the URI scheme, then the Filename.
  // The first one that fails decides the message.
  if (!configError_.empty()) return Fail(uri, configError_);
  auto upstream = UpstreamURL(uri);
  if (!upstream.ok()) return Fail(uri, upstream.error().Text());
  if (filename.empty()) return Fail(uri, "no Filename given for " + uri);

  ItemEvents events(*this, uri);
  const std::string sha256 = m.Get("Expected-SHA256");
  // Items without a known digest always go to the mirror, whatever Fallback says.
  if (sha256.empty()) {
    DirectRequest req;
    req.url = upstream.value();
    req.filename = filename;
    req.lastModified = m.Get("Last-Modified");
    // A missing or non-numeric Maximum-Size parses as 0, which DirectRequest treats as no limit.
    req.maximumSize = std::atoll(m.Get("Maximum-Size").c_str());
    return FromMirror(uri, req, fetcher_.Direct(req, events));
  }

  auto digest = fetch::NormalizeDigest(checksum::SHA256(), sha256);
  if (!digest.ok()) return Fail(uri, "Expected-SHA256: " + digest.error().Text());
  fetch::Options o;
  o.gateway = config_.gateway;
  o.url = upstream.value();
  o.output = filename;
  o.partFile = filename;  // apt shows progress from the size of this file
  o.type = checksum::SHA256();
  o.checksum = digest.value();
  o.endpointId = config_.endpointId;
  o.hostName = config_.hostName;
  // The single Fallback setting drives all three gateway fallbacks together.
  o.directFallback = o.fallbackOnServerError = o.fallbackOnBlacklisted = config_.fallback == Fallback::kDirect;
  o.timeout = config_.timeout;
  FromGateway(uri, filename, fetcher_.ViaGateway(o, events));
}

void AptMethod::FromGateway(const std::string& uri, const std::string& filename, const fetch::Outcome& out) {
  using fetch::ExitStatus;
  std::string message = out.message;
  // For example, "gateway refused x (--force asks it to try again)" becomes "gateway refused x".
  if (message.ends_with(kForceHint)) message.erase(message.size() - kForceHint.size());
  switch (out.status) {
    case ExitStatus::kDone:
      // The size is sent twice: once as Size and once as the file-size checksum that apt compares
      // with its index.
      return Send(Message{201, "URI Done", {}}
                      .Add("URI", uri)
                      .Add("Filename", filename)
                      .Add("Size", std::to_string(out.size))
                      .Add("SHA256-Hash", out.digest)
                      .Add("Checksum-FileSize-Hash", std::to_string(out.size)));
    case ExitStatus::kChecksumMismatch: {
      // apt prints the digests of the received file beside the expected ones.
      Message m{400, "URI Failure", {}};
      m.Add("URI", uri).Add("Message", message).Add("FailReason", "HashSumMismatch");
      if (!out.digest.empty()) m.Add("SHA256-Hash", out.digest);
      m.Add("Checksum-FileSize-Hash", std::to_string(out.size));
      return Send(m);
    }
    case ExitStatus::kTimedOut:
      return Fail(uri, message, "Timeout");
    case ExitStatus::kUnreachable:
      return Fail(uri, message, "ConnectionRefused");
    case ExitStatus::kBlacklisted:
    case ExitStatus::kRefused:
    case ExitStatus::kGatewayError:
      // A gateway or upstream status becomes apt's reason. For example, 503 gives "HttpError503"
      // with the transient flag. Without a status, only the message is sent.
      if (out.httpStatus > 0) return Fail(uri, message, HttpReason(out.httpStatus), TransientStatus(out.httpStatus));
      return Fail(uri, message);
    case ExitStatus::kFailed:
    case ExitStatus::kInterrupted:
      return Fail(uri, message);
  }
}

void AptMethod::FromMirror(const std::string& uri, const DirectRequest& req, const DirectResult& res) {
  // Size is checked first because a 200 download that was stopped for size still carries status
  // 200.
  if (res.tooBig) {
    return Fail(uri,
                req.url + " is larger than the " + std::to_string(req.maximumSize) + " bytes apt allows",
                "MaximumSizeExceeded");
  }
  if (res.failure == fetch::NetFailure::kUnreachable) {
    return Fail(uri, "cannot reach " + req.url + ": " + res.error, "ConnectionRefused");
  }
  if (res.failure == fetch::NetFailure::kTimedOut) return Fail(uri, req.url + ": " + res.error, "Timeout");
  // Other network failures are marked transient. A local write or hash error has failure kNone and
  // is reported as final.
  if (res.failure != fetch::NetFailure::kNone || !res.error.empty()) {
    return Fail(uri, req.url + ": " + res.error, "", res.failure != fetch::NetFailure::kNone);
  }
  // A 304 counts as a cache hit only when apt sent a time stamp; otherwise it falls through and
  // fails as "HttpError304".
  if (res.status == 304 && !req.lastModified.empty()) {
    return Send(Message{201, "URI Done", {}}
                    .Add("URI", uri)
                    .Add("Filename", req.filename)
                    .Add("Last-Modified", req.lastModified)
                    .Add("IMS-Hit", "true"));
  }
  if (res.status != 200) {
    return Fail(uri, req.url + " answered HTTP " + std::to_string(res.status), HttpReason(res.status),
                TransientStatus(res.status));
  }
  Message m{201, "URI Done", {}};
  m.Add("URI", uri).Add("Filename", req.filename).Add("Size", std::to_string(res.size));
  // The mirror's Last-Modified is passed on only when the mirror sent one, so apt can use it in
  // its next If-Modified-Since.
  if (!res.lastModified.empty()) m.Add("Last-Modified", res.lastModified);
  m.Add("SHA256-Hash", res.sha256).Add("Checksum-FileSize-Hash", std::to_string(res.size));
  Send(m);
}

}  // namespace fenwary::aptmethod
