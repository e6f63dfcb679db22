/*
 * Reads the gateway's JSON configuration file, decodes it into a model::Config, completes and
 * bounds it, and publishes the result. Read chains ReadAndComplete (whole-file read, DecodeConfig,
 * default or absolute download folder), ParseStrAttributesToInt64 and Bound, then wraps the record
 * as a shared const pointer; LoadFrom also replaces the record held by model::SafeConfig.
 * DecodeConfig parses through a SAX handler fed by a position-tracking iterator, so repeated keys
 * are renamed and the top-level logLevel string is kept as written while the document is built.
 * Fields are then matched without regard to case and type-checked, and the first failing field
 * ends decoding. SConfigPath, set by LoadConfig, is the only state kept between calls.
 */
#include "src/config/config_loader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/logger/logger.h"
#include "common/runtime/json_decode.h"
#include "common/runtime/paths.h"
#include "common/runtime/strfmt.h"
#include "common/runtime/text.h"
#include "src/app/app.h"

namespace fenwary::config {

std::string SConfigPath;

namespace {

using ojson = nlohmann::ordered_json;

// Relative to the working directory; InitGateWayDir joins it to the current directory and creates
// it when downloadPath is empty.
constexpr std::string_view kDefaultDownloadDir = "../plugin/gateway/download";
constexpr std::string_view kSecurityDescriptor = "D:P(A;OICI;GA;;;SY)";
// Defaults used both when the text forms cannot be parsed and, for the age, when Bound finds it
// negative.
constexpr int64_t kDefaultDaysToKeep = 40;
constexpr int64_t kDefaultMaxAllowedMB = 20000;
// Upper bounds of intervals, ages and sizes: ten years, one tebibyte.
constexpr int64_t kMaxDays = 3660;
// 3660 x 86400 = 316,224,000 seconds.
constexpr int64_t kMaxSeconds = kMaxDays * 86400;
// 1,048,576 MB, which is one tebibyte.
constexpr int64_t kMaxMB = int64_t{1} << 20;
// Scrubbing below these would run pass after pass without a pause, or
// pause a read for longer than the clock can count.
constexpr double kMinScrubIntervalHours = 1.0 / 60;
constexpr double kMinScrubReadRateMB = 1;

// Produces text such as "open <path>: <strerror text>"; `err` is passed in because errno may
// change after the failing call.
Error ErrnoError(std::string_view op, const std::string& path, int err) {
  return Errorf("%s %s: %s", op, path, std::strerror(err));
}

// Reads until read() returns 0, so an empty file yields an empty string, which DecodeConfig then
// rejects as invalid JSON.
Result<std::string> ReadWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ErrnoError("open", path, errno);
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // An interrupted read is retried rather than reported.
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return ErrnoError("read", path, e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// ---- first-value parsing -------------------------------------------------

// A character iterator that records how far the parser has read, so the raw
// text of a value can be cut out of the input afterwards.
class TrackingIter {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  // Every copy shares `furthest`, so the copies the parser makes all push the same high-water
  // mark.
  TrackingIter(const char* p, const char** furthest) : p_(p), furthest_(furthest) {}
  reference operator*() const { return *p_; }
  TrackingIter& operator++() {
    ++p_;
    // The mark only moves forward; it records the furthest character the lexer has consumed.
    if (p_ > *furthest_) *furthest_ = p_;
    return *this;
  }
  TrackingIter operator++(int) {
    TrackingIter t = *this;
    ++*this;
    return t;
  }
  // Equality compares positions only, which is what lets `last` end the input.
  bool operator==(const TrackingIter& o) const { return p_ == o.p_; }
  bool operator!=(const TrackingIter& o) const { return p_ != o.p_; }

 private:
  const char* p_;
  const char** furthest_;
};

using text::EqualFold;

// Builds the document and keeps the raw text of the last top-level
// "logLevel" string: the level is read from the text as written, escapes
// included.
class Sax {
 public:
  using number_integer_t = ojson::number_integer_t;
  using number_unsigned_t = ojson::number_unsigned_t;
  using number_float_t = ojson::number_float_t;
  using string_t = ojson::string_t;
  using binary_t = ojson::binary_t;

  // The DOM builder is created with exceptions allowed; whatever it throws is caught in
  // DecodeConfig.
  Sax(ojson& root, const char* begin, const char* const* furthest)
      : dom_(root, true), begin_(begin), furthest_(furthest) {}

  std::string lastParseError;
  std::string logLevelRaw;  // raw text of the top-level logLevel value, if a string

  bool null() { return Scalar([&] { return dom_.null(); }); }
  bool boolean(bool v) { return Scalar([&] { return dom_.boolean(v); }); }
  bool number_integer(number_integer_t v) { return Scalar([&] { return dom_.number_integer(v); }); }
  bool number_unsigned(number_unsigned_t v) { return Scalar([&] { return dom_.number_unsigned(v); }); }
  bool number_float(number_float_t v, const string_t& s) {
    return Scalar([&] { return dom_.number_float(v, s); });
  }
  bool string(string_t& v) {
    // depth_ 1 means directly inside the top-level object.
    if (depth_ == 1 && keyIsLogLevel_) {
      // The lexer has just consumed the closing quote.
      const char* start = valueStart_;
      // The slice runs from the opening quote found by key() to just past the closing quote, so
      // for "logLevel": "debug" it holds seven characters, both quotes included.
      const char* end = *furthest_;
      if (start && end >= start) logLevelRaw.assign(start, static_cast<size_t>(end - start));
      keyIsLogLevel_ = false;
    }
    return dom_.string(v);
  }
  bool binary(binary_t& v) { return dom_.binary(v); }
  bool start_object(std::size_t n) {
    // Clearing happens before the depth rises, so an object or array given as the top-level
    // logLevel value drops an earlier string.
    ClearLogLevelKeyAtTop();
    ++depth_;
    seen_.emplace_back();
    return dom_.start_object(n);
  }
  bool key(string_t& k) {
    KeepDuplicate(k);
    if (depth_ == 1) {
      // Only top-level keys are checked; a nested "logLevel" never touches logLevelRaw.
      keyIsLogLevel_ = EqualFold(k, "logLevel");
      // The value starts after blanks, the colon and blanks.
      const char* p = *furthest_;
      const char* end = begin_ + totalLen_;
      while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
      if (p < end && *p == ':') ++p;
      while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
      valueStart_ = p;
    }
    return dom_.key(k);
  }
  bool end_object() {
    --depth_;
    // The guard keeps an unbalanced close from popping an empty stack.
    if (!seen_.empty()) seen_.pop_back();
    return dom_.end_object();
  }
  bool start_array(std::size_t n) {
    ClearLogLevelKeyAtTop();
    ++depth_;
    return dom_.start_array(n);
  }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  template <class Exception>
  bool parse_error(std::size_t pos, const std::string& token, const Exception& ex) {
    (void)pos;
    (void)token;
    // Returning false makes sax_parse return false; DecodeConfig then reports this text.
    lastParseError = ex.what();
    return false;
  }

  void SetTotalLength(size_t n) { totalLen_ = n; }

  // The key as written in the file for a key of the document (see
  // KeepDuplicate).
  std::string_view OriginalKey(const std::string& k) const {
    // Keys that were never renamed map to themselves.
    auto it = renamed_.find(k);
    return it == renamed_.end() ? std::string_view(k) : std::string_view(it->second);
  }

 private:
  // A key repeated within one object would replace the earlier value in the
  // document; it is stored under a fresh name instead, so every occurrence
  // is decoded (and type-checked) in order and the last one still wins.
  void KeepDuplicate(string_t& k) {
    if (seen_.empty()) return;
    auto& seen = seen_.back();
    if (seen.insert(k).second) return;
    std::string fresh;
    do {
      // For example, a second "port" in an object becomes "port", then \x01, then "1". The counter
      // is shared by every object, and the loop retries when the fresh name is already a key
      // there.
      fresh = k + '\x01' + std::to_string(++duplicates_);
    } while (!seen.insert(fresh).second);
    renamed_[fresh] = k;
    k = std::move(fresh);
  }

  template <class F>
  bool Scalar(F&& f) {
    ClearLogLevelKeyAtTop();
    // Each scalar first ends a pending top-level logLevel key, so a number or boolean there clears
    // an earlier raw string.
    return f();
  }
  // A non-string value (or a nested container) for "logLevel" replaces an
  // earlier string one.
  void ClearLogLevelKeyAtTop() {
    if (depth_ == 1 && keyIsLogLevel_) {
      logLevelRaw.clear();
      keyIsLogLevel_ = false;
    }
  }

  nlohmann::detail::json_sax_dom_parser<ojson> dom_;
  const char* begin_;
  const char* const* furthest_;
  size_t totalLen_ = 0;
  // 0 outside any container; it rises for arrays as well as objects.
  int depth_ = 0;
  bool keyIsLogLevel_ = false;
  // Set for each top-level key; only read in string() while keyIsLogLevel_ is true.
  const char* valueStart_ = nullptr;
  std::vector<std::unordered_set<std::string>> seen_;     // keys of each open object
  std::unordered_map<std::string, std::string> renamed_;  // fresh name -> key as written
  uint64_t duplicates_ = 0;
};

using KeyNames = std::function<std::string_view(const std::string&)>;

// Drops the library's "[json.exception.parse_error.101] " prefix.
std::string CleanParseMessage(std::string msg) {
  if (!msg.empty() && msg[0] == '[') {
    auto close = msg.find("] ");
    if (close != std::string::npos) msg.erase(0, close + 2);
  }
  return msg;
}

// ---- typed decoding ---------------------------------------------------------

using jsondecode::TypeError;

Error DecodeString(const ojson& v, std::string_view field, std::string& out) {
  return jsondecode::String(v, field, out);
}

// Null leaves `out` as it was; 3.0, 1e3 or 2^63 give an error rather than being truncated or
// wrapped.
Error DecodeInt(const ojson& v, std::string_view field, int64_t& out) {
  if (v.is_null()) return {};
  // The parser stores non-negative integers as unsigned, so this branch takes the negative ones.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<int64_t>();
    return {};
  }
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      out = static_cast<int64_t>(u);
      return {};
    }
    return Errorf("json: cannot decode number %s into field %s of type int64", v.dump(), field);
  }
  if (v.is_number_float()) {
    return Errorf("json: cannot decode number %s into field %s of type int64", v.dump(), field);
  }
  return TypeError(v, field, "int64");
}

Error DecodeNumber(const ojson& v, std::string_view field, double& out) {
  if (v.is_null()) return {};
  // Integers are accepted here and converted, so 2 reads as 2.0.
  if (!v.is_number()) return TypeError(v, field, "float64");
  out = v.get<double>();
  return {};
}

Error DecodeBool(const ojson& v, std::string_view field, bool& out) { return jsondecode::Bool(v, field, out); }

Error DecodeStringList(const ojson& v, std::string_view field, std::vector<std::string>& out) {
  // Null clears the list, whereas the scalar decoders leave their field untouched on null.
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_array()) return TypeError(v, field, "[]string");
  // The list is built apart from `out`, so a bad element leaves the previous list in place.
  std::vector<std::string> list;
  list.reserve(v.size());
  for (const auto& e : v) {
    std::string s;
    if (auto err = DecodeString(e, field, s)) return err;
    list.push_back(std::move(s));
  }
  out = std::move(list);
  return {};
}

struct StringField {
  std::string_view key;
  std::string* dst;
};

// A nested record of text fields ("pluginPath", "agentPath", "brokerPath").
Error DecodeTextRecord(const ojson& v, std::string_view field, const KeyNames& names,
                       std::initializer_list<StringField> fields) {
  if (v.is_null()) return {};
  if (!v.is_object()) return TypeError(v, field, "object");
  // Sub-keys are matched by their names as written, without regard to case; unknown sub-keys are
  // ignored. An error names the path, for example "pluginPath.shutdown".
  for (const auto& [k, val] : v.items()) {
    for (const auto& f : fields) {
      if (EqualFold(names(k), f.key)) {
        std::string name = std::string(field) + "." + std::string(f.key);
        if (auto err = DecodeString(val, name, *f.dst)) return err;
        break;
      }
    }
  }
  return {};
}

Error DecodeField(std::string_view key, const ojson& v, const std::string& logLevelRaw, const KeyNames& names,
                  model::Config& c) {
  // `key` is the name as written, so a repeated key matches the same field again and the later
  // value overwrites the earlier one.
  auto is = [&](std::string_view name) { return EqualFold(key, name); };
  if (is("pluginPath")) {
    return DecodeTextRecord(v, "pluginPath", names,
                            {{"shutdown", &c.PluginPath.Shutdown},
                             {"reloadConfig", &c.PluginPath.ReloadConfig},
                             {"statistics", &c.PluginPath.Statistics},
                             {"purging", &c.PluginPath.Purging}});
  }
  if (is("agentPath")) return DecodeTextRecord(v, "agentPath", names, {{"data", &c.AgentPath.Data}});
  if (is("brokerPath")) {
    return DecodeTextRecord(v, "brokerPath", names,
                            {{"brokerErrorsPath", &c.BrokerPath.BrokerErrorsPath},
                             {"brokerStatisticsPath", &c.BrokerPath.BrokerStatisticsPath}});
  }
  if (is("logLevel")) {
    // Any JSON value is accepted; only the exact level words select a level.
    if (v.is_null()) return {};
    if (v.is_string()) {
      // The raw text, quotes and escapes included, is passed rather than the decoded string.
      c.LogLevel = logger::LevelFromJSON(logLevelRaw);
    } else if (v.is_structured()) {
      // No level word is an object or array; spare rendering a deep one.
      c.LogLevel = logger::LevelFromJSON(v.is_object() ? "{}" : "[]");
    } else {
      // A number or boolean is passed as its JSON text, for example 3 as "3" and true as "true".
      c.LogLevel = logger::LevelFromJSON(v.dump());
    }
    return {};
  }
  if (is("maxLogFileSizeInMB")) return DecodeInt(v, "maxLogFileSizeInMB", c.MaxLogFileSizeInMB);
  if (is("oldLogFileToKeep")) return DecodeInt(v, "oldLogFileToKeep", c.OldLogFileToKeep);
  if (is("downloadPath")) return DecodeString(v, "downloadPath", c.DownloadPath);
  if (is("hostname")) return DecodeString(v, "hostname", c.Hostname);
  if (is("port")) return DecodeInt(v, "port", c.Port);
  if (is("downloadRetry")) return DecodeInt(v, "downloadRetry", c.DownloadRetry);
  if (is("downloadRetryDelayInSeconds")) {
    return DecodeInt(v, "downloadRetryDelayInSeconds", c.DownloadRetryDelayInSeconds);
  }
  if (is("maxConcurrentRequests")) return DecodeInt(v, "maxConcurrentRequests", c.MaxConcurrentRequests);
  if (is("maxConcurrentDownloads")) return DecodeInt(v, "maxConcurrentDownloads", c.MaxConcurrentDownloads);
  if (is("oldDownloadsToKeepInDays")) {
    return DecodeString(v, "oldDownloadsToKeepInDays", c.OldDownloadsToKeepInDays);
  }
  if (is("maxAllowedSizeInMB")) return DecodeString(v, "maxAllowedSizeInMB", c.MaxAllowedSizeInMB);
  if (is("dBSyncTimeInSeconds")) return DecodeInt(v, "dBSyncTimeInSeconds", c.DBSyncTimeInSeconds);
  if (is("primaryHeaders")) return DecodeStringList(v, "primaryHeaders", c.PrimaryHeaders);
  if (is("enableSecDescOnNamedPipe")) {
    return DecodeBool(v, "enableSecDescOnNamedPipe", c.EnableSecDescOnNamedPipe);
  }
  if (is("DefaultChecksumAlgo")) return DecodeString(v, "DefaultChecksumAlgo", c.DefaultChecksumAlgo);
  if (is("enableRangeRequests")) return DecodeBool(v, "enableRangeRequests", c.EnableRangeRequests);
  if (is("scrubIntervalInHours")) return DecodeNumber(v, "scrubIntervalInHours", c.ScrubIntervalInHours);
  if (is("scrubReadRateInMBPerSecond")) {
    return DecodeNumber(v, "scrubReadRateInMBPerSecond", c.ScrubReadRateInMBPerSecond);
  }
  return {};  // unknown keys are ignored
}

// Signed 64-bit decimal: optional sign, digits only.
bool ParseInt64(std::string_view s, int64_t& out) {
  // "12" gives 12 and "-0" gives 0; "", "+", " 1" and "1.5" fail.
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    neg = s[i] == '-';
    ++i;
  }
  if (i == s.size()) return false;
  // Accumulate as a negative number so INT64_MIN fits.
  int64_t v = 0;
  const int64_t minv = std::numeric_limits<int64_t>::min();
  for (; i < s.size(); ++i) {
    char ch = s[i];
    if (ch < '0' || ch > '9') return false;
    int d = ch - '0';
    // Fails exactly when v*10 - d would pass INT64_MIN; dividing a negative value truncates toward
    // zero, so the bound is exact.
    if (v < (minv + d) / 10) return false;
    v = v * 10 - d;
  }
  if (!neg) {
    // "9223372036854775808" fits only as a negative value and is rejected here.
    if (v == minv) return false;
    v = -v;
  }
  out = v;
  return true;
}

Result<model::Config> ReadAndComplete(const std::string& path) {
  auto log = logger::Get();
  auto bytes = ReadWholeFile(path);
  if (!bytes.ok()) {
    log->Error(app::ServiceName, "ReadingConfigFailed", "reading configuration from JSON (%s) failed: %s",
               path, bytes.error());
    return bytes.error();
  }
  auto decoded = DecodeConfig(bytes.value());
  if (!decoded.ok()) {
    log->Error(app::ServiceName, "ReadingConfigFailed", "reading configuration from JSON (%s) failed: %s",
               path, decoded.error());
    return decoded.error();
  }
  model::Config cfg = std::move(decoded.value());
  // An empty path takes the default folder, which InitGateWayDir creates.
  if (cfg.DownloadPath.empty()) {
    auto dir = InitGateWayDir();
    if (!dir.ok()) {
      log->Error(app::ServiceName, "ReadingConfigFailed", "failed to initialize Default Gateway DownloadPath %s",
                 dir.error());
      return dir.error();
    }
    cfg.DownloadPath = dir.value();
  } else {
    // One absolute folder for every location, redirect and containment check.
    cfg.DownloadPath = paths::Abs(cfg.DownloadPath);
  }
  log->Debug(app::ServiceName, "configuration has been read from JSON (%s) successfully", path);
  return cfg;
}

// Keeps `v` within [lo, hi], with a WARN line when it was not.
void Clamp(const logger::LogPtr& log, std::string_view key, int64_t& v, int64_t lo, int64_t hi) {
  // For example downloadRetry 0 becomes 1 with one WARN line; a value already in range logs
  // nothing.
  const int64_t bounded = std::clamp(v, lo, hi);
  if (bounded == v) return;
  log->Warn(app::ServiceName, "configuration value %s %d is out of range; using %d", key, v, bounded);
  v = bounded;
}

// Raises a positive `v` below `lo` to `lo`, with a WARN line; 0 or less
// keeps its own meaning.
void RaisePositive(const logger::LogPtr& log, std::string_view key, double& v, double lo) {
  // A NaN, 0 or a negative value fails `v > 0` and is left as it is.
  if (!(v > 0) || v >= lo) return;
  log->Warn(app::ServiceName, "configuration value %s %v is out of range; using %v", key, v, lo);
  v = lo;
}

// Settings that would overflow the time and size arithmetic of their users
// are brought into ranges that cannot.
model::Config Bound(model::Config cfg) {
  auto log = logger::Get();
  // For example dBSyncTimeInSeconds 400,000,000 becomes 316,224,000.
  Clamp(log, "dBSyncTimeInSeconds", cfg.DBSyncTimeInSeconds, -kMaxSeconds, kMaxSeconds);
  Clamp(log, "downloadRetryDelayInSeconds", cfg.DownloadRetryDelayInSeconds, -kMaxSeconds, kMaxSeconds);
  // No attempt at all would leave every client waiting for ever.
  Clamp(log, "downloadRetry", cfg.DownloadRetry, 1, std::numeric_limits<int64_t>::max());
  Clamp(log, "maxLogFileSizeInMB", cfg.MaxLogFileSizeInMB, -kMaxMB, kMaxMB);
  Clamp(log, "oldLogFileToKeep", cfg.OldLogFileToKeep, -kMaxDays, kMaxDays);
  // Only an upper bound applies, so a negative limit (no limit) passes through.
  Clamp(log, "maxAllowedSizeInMB", cfg.MaxAllowedSizeInMBInt, std::numeric_limits<int64_t>::min(), kMaxMB);
  // -5 becomes 40 here; the clamp that follows then turns, for example, 5000 into 3660.
  if (cfg.OldDownloadsToKeepInDaysInt < 0) {
    log->Warn(app::ServiceName, "configuration value oldDownloadsToKeepInDays %d is negative; using %d",
              cfg.OldDownloadsToKeepInDaysInt, kDefaultDaysToKeep);
    cfg.OldDownloadsToKeepInDaysInt = kDefaultDaysToKeep;
  }
  Clamp(log, "oldDownloadsToKeepInDays", cfg.OldDownloadsToKeepInDaysInt, 0, kMaxDays);
  // For example 0.001 hours becomes 1/60, which is one minute, and a read rate of 0.5 becomes 1.
  RaisePositive(log, "scrubIntervalInHours", cfg.ScrubIntervalInHours, kMinScrubIntervalHours);
  RaisePositive(log, "scrubReadRateInMBPerSecond", cfg.ScrubReadRateInMBPerSecond, kMinScrubReadRateMB);
  return cfg;
}

Result<model::ConfigPtr> Read(const std::string& path) {
  auto cfg = ReadAndComplete(path);
  if (!cfg.ok()) return cfg.error();
  // ParseStrAttributesToInt64 must run before Bound, because Bound checks the integer forms that
  // it fills in.
  return model::ConfigPtr(std::make_shared<const model::Config>(Bound(ParseStrAttributesToInt64(std::move(cfg.value())))));
}

Result<model::ConfigPtr> LoadFrom(const std::string& path) {
  auto cfg = Read(path);
  if (!cfg.ok()) return cfg.error();
  // Nothing is replaced when Read fails; the returned pointer is read back from SafeConfig after
  // the replace.
  model::SafeConfig().ReplaceConfig(cfg.value());
  return model::SafeConfig().Get();
}

}  // namespace

Result<model::Config> DecodeConfig(std::string_view bytes) {
  try {
    ojson doc;
    const char* begin = bytes.data();
    const char* furthest = begin;
    Sax sax(doc, begin, &furthest);
    sax.SetTotalLength(bytes.size());
    // Both ends share `furthest`, which the handler reads to cut raw text out of `bytes`.
    TrackingIter first(begin, &furthest), last(begin + bytes.size(), &furthest);
    // Non-strict mode stops after the first value, so trailing bytes are not an error.
    bool ok = ojson::sax_parse(first, last, &sax, nlohmann::detail::input_format_t::json,
                               /*strict=*/false);
    if (!ok) {
      std::string msg = sax.lastParseError.empty() ? std::string("invalid JSON") : sax.lastParseError;
      return Error::New(CleanParseMessage(msg));
    }
    model::Config cfg;
    // A document of just null yields a record of zero values.
    if (doc.is_null()) return cfg;
    if (!doc.is_object()) return TypeError(doc, "(configuration)", "object");
    const KeyNames names = [&sax](const std::string& k) { return sax.OriginalKey(k); };
    // ordered_json keeps keys in file order, so renamed repeats are decoded after the earlier
    // occurrence and win.
    for (const auto& [k, v] : doc.items()) {
      // The first error returns at once; fields decoded before it are discarded with `cfg`.
      if (auto err = DecodeField(names(k), v, sax.logLevelRaw, names, cfg)) return err;
    }
    return cfg;
  } catch (const std::exception& e) {
    // Never let a malformed file take the process down.
    return Error::New(CleanParseMessage(e.what()));
  }
}

Result<std::string> InitGateWayDir() {
  std::string cwd;
  {
    // The buffer doubles from 4096 while getcwd reports ERANGE; a try at 2 MiB is the last.
    std::vector<char> buf(4096);
    while (::getcwd(buf.data(), buf.size()) == nullptr) {
      if (errno != ERANGE || buf.size() > (1u << 20)) return ErrnoError("getwd", "", errno);
      buf.resize(buf.size() * 2);
    }
    cwd = buf.data();
  }
  std::string dir = paths::Join(cwd, kDefaultDownloadDir);
  // Create each missing element, parents first.
  std::string partial;
  size_t pos = 0;
  // For "/a/b" the empty first piece is skipped, and mkdir runs on "/a", then on "/a/b"; pos ends
  // past the last character.
  while (pos <= dir.size()) {
    size_t next = dir.find('/', pos);
    if (next == std::string::npos) next = dir.size();
    partial = dir.substr(0, next);
    pos = next + 1;
    if (partial.empty()) continue;
    // An existing element is accepted here, whatever its type.
    if (::mkdir(partial.c_str(), 0777) != 0 && errno != EEXIST) {
      return ErrnoError("mkdir", partial, errno);
    }
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return ErrnoError("stat", dir, errno);
  // The stat catches a non-directory at the full path, which mkdir reports only as EEXIST.
  if (!S_ISDIR(st.st_mode)) return ErrnoError("mkdir", dir, ENOTDIR);
  return dir;
}

model::Config ParseStrAttributesToInt64(model::Config cfg) {
  int64_t v = 0;
  // "500" gives 500; "", "abc" and "-1" give 20000; "-7" is kept here, and Bound leaves it as a
  // negative limit.
  cfg.MaxAllowedSizeInMBInt = (ParseInt64(cfg.MaxAllowedSizeInMB, v) && v != -1) ? v : kDefaultMaxAllowedMB;
  cfg.OldDownloadsToKeepInDaysInt = (ParseInt64(cfg.OldDownloadsToKeepInDays, v) && v != -1) ? v : kDefaultDaysToKeep;
  return cfg;
}

namedpipes::PipeConfig NamedPipesSecurityConfig() {
  namedpipes::PipeConfig pc;
  // Reads the published record, so it reflects the last successful load; when the option is off,
  // the default PipeConfig is returned.
  if (model::SafeConfig().Get()->EnableSecDescOnNamedPipe) pc.SecurityDescriptor = kSecurityDescriptor;
  return pc;
}

Result<model::ConfigPtr> LoadConfig(const std::string& path) {
  // The path is stored before loading, so reloads retry it even when this first load fails.
  SConfigPath = path;
  return LoadFrom(path);
}

Result<model::ConfigPtr> ReloadConfig() { return LoadFrom(SConfigPath); }

// Uses the same completion and bounds as a reload, but leaves SafeConfig untouched.
Result<model::ConfigPtr> ReadConfig() { return Read(SConfigPath); }

}  // namespace fenwary::config
