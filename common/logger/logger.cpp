// loggerImpl and the registry.
//
// A logger's configuration, text writer, service record and structured core
// live in one immutable `State`, published through an atomic shared
// pointer: a level operation loads it once and writes its whole line to the
// writer of that state, while Update and SetWriter build a new state under
// the logger's `mutex` and swap it in. The level threshold is mirrored in an
// atomic integer so that a filtered-out call costs one load.
#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

#include "common/logger/event.h"
#include "common/logger/logger.h"
#include "common/logger/rotating_file.h"
#include "common/logger/structured.h"
#include "common/logger/writers.h"
#include "common/runtime/paths.h"
#include "common/runtime/strfmt.h"
#include "common/runtime/thread_annotations.h"
#include "common/runtime/units.h"
#include "common/runtime/util.h"

namespace fenwary::logger {
namespace {

constexpr int64_t kDefaultMaxSize = 20;
constexpr int64_t kDefaultMaxAge = 30;
constexpr int64_t kDefaultMaxBackups = 5;

std::atomic<int64_t> g_megabyte{kMiB};
std::atomic<Time (*)()> g_clock{nullptr};

Time Now() {
  auto c = g_clock.load(std::memory_order_relaxed);
  return c ? c() : Time::Now();
}

std::string WithoutBlanks(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c != ' ') out += c;
  }
  return out;
}

int EffectiveOrder(const LogLevel& l) { return l.name.empty() ? INFO().order : l.order; }

// The core level of a logger level; also the threshold of a configured level
// (OFF and unset give info).
structured::Level CoreLevel(const LogLevel& l) {
  if (l == TRACE() || l == DEBUG()) return structured::Level::Debug;
  if (l == WARN()) return structured::Level::Warn;
  if (l == ERROR()) return structured::Level::Error;
  if (l == FATAL()) return structured::Level::Critical;
  return structured::Level::Info;
}

std::string DefaultFileName(const std::string& name) {
  const std::string proc = process::ProcessName();
  const std::string stem = name != proc ? proc + "-" + WithoutBlanks(name) : proc;
  return paths::Join(process::InvocationDir(), stem + ".log");
}

Resource ResourceFrom(const contextutil::Context* ctx, std::string_view tx) {
  Resource r;
  if (ctx != nullptr && ctx->data() != nullptr) {
    const contextutil::contextData& d = *ctx->data();
    r.PartnerID = d.PartnerID;
    r.UserID = d.UserID;
    r.CompanyID = d.CompanyID;
    r.SiteID = d.SiteID;
    r.AgentID = d.AgentID;
    r.EndpointID = d.EndpointID;
    r.ClientID = d.ClientID;
    r.RequestID = d.RequestID;
    r.CorrelationID = d.TransactionID;
  }
  if (r.CorrelationID.empty()) r.CorrelationID = std::string(tx);
  return r;
}

void PutDigits(std::string& out, int64_t v, int width) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  for (auto n = r.ptr - buf; n < width; ++n) out += '0';
  out.append(buf, r.ptr);
}

// 2025/01/31 09:05:03.004200 (UTC, microseconds truncated). The text up to
// the second is the thread's from its last line when that was in the same
// second, as it mostly is; only the microseconds are written anew.
void AppendStamp(std::string& out, const Time& t) {
  thread_local bool cached = false;
  thread_local int64_t cachedSec = 0;
  thread_local std::string stamp;
  if (!cached || t.Unix() != cachedSec) {
    const Time::Civil c = t.UTC();
    stamp.clear();
    PutDigits(stamp, c.year, 4);
    stamp += '/';
    PutDigits(stamp, c.month, 2);
    stamp += '/';
    PutDigits(stamp, c.day, 2);
    stamp += ' ';
    PutDigits(stamp, c.hour, 2);
    stamp += ':';
    PutDigits(stamp, c.minute, 2);
    stamp += ':';
    PutDigits(stamp, c.second, 2);
    stamp += ".000000";
    cached = true;
    cachedSec = t.Unix();
  }
  // The microseconds (below 1000000) as three pairs of digits.
  static constexpr auto kPairs = [] {
    std::array<char, 200> t{};
    for (int i = 0; i < 100; ++i) {
      t[2 * i] = static_cast<char>('0' + i / 10);
      t[2 * i + 1] = static_cast<char>('0' + i % 10);
    }
    return t;
  }();
  const auto us = static_cast<uint32_t>(t.Nanosecond()) / 1000;
  char* const frac = stamp.data() + stamp.size() - 6;
  std::memcpy(frac, &kPairs[2 * (us / 10000)], 2);
  std::memcpy(frac + 2, &kPairs[2 * (us / 100 % 100)], 2);
  std::memcpy(frac + 4, &kPairs[2 * (us % 100)], 2);
  out += stamp;
}

// ": <level> ", what follows the caller: one piece for the usual short
// level names.
void AppendLevel(std::string& out, std::string_view levelName) {
  char piece[32];
  if (levelName.size() + 3 > sizeof piece) {
    out.append(": ", 2).append(levelName).append(" ", 1);
    return;
  }
  piece[0] = ':';
  piece[1] = ' ';
  std::memcpy(piece + 2, levelName.data(), levelName.size());
  piece[levelName.size() + 2] = ' ';
  out.append(piece, levelName.size() + 3);
}

// Immutable once published.
struct State {
  Config config;
  std::shared_ptr<Writer> writer;  // text output
  Service service;
  std::shared_ptr<structured::Core> core;
  bool json = false;
  // " <host> <service> " of every text line.
  std::string hostAndService;
};

class loggerImpl final : public Log {
 public:
  // Called by Create once `cfg` has its Name and LogFormat defaulted; an empty
  // filler would leave gaps in the line layout.
  explicit loggerImpl(Config cfg) {
    if (cfg.Filler.empty()) cfg.Filler = "-";
    hostName_ = process::Hostname(cfg.Filler);
    host_.Name = hostName_;
    MutexLock l(mutex_);
    publishLocked(buildState(std::move(cfg)));
  }

  // With(): a copy sharing writer, host, service, core, data and context.
  loggerImpl(const loggerImpl& from, Config cfg)
      : hostName_(from.hostName_), host_(from.host_), data_(from.data_), ctx_(from.ctx_) {
    auto st = std::make_shared<State>(*from.state_.load());
    st->config = std::move(cfg);
    st->json = st->config.LogFormat == "JSON";
    MutexLock l(mutex_);
    publishLocked(std::move(st));
  }

  // Publish first so new lines take the new writer, then flush and close the
  // old one.
  void Reconfigure(Config cfg) {
    MutexLock l(mutex_);
    auto old = state_.load();
    publishLocked(buildState(std::move(cfg)));
    if (old->writer) {
      (void)old->writer->Flush();
      (void)old->writer->Close();
    }
  }

  Config config() const { return state_.load()->config; }

  std::shared_ptr<Writer> GetWriter() override { return state_.load()->writer; }

  void LogEvent(const contextutil::Context& ctx, const Event& event,
                std::source_location loc) override {
    const auto st = state_.load();
    const Resource res = ResourceFrom(&ctx, {});
    if (st->json) {
      if (!st->core->Enabled(structured::Level::Info)) return;
      Event ev = event;
      ev.Date = Now();
      ev.LogLevel = WithoutBlanks(event.LogLevel);
      writeCore(*st, structured::Level::Info, loc, ev, res);
      return;
    }
    const LogContent content{event, res};
    writeText(*st, event.LogLevel, {}, content.ToJSON(), loc);
  }

  logger::LogLevel LogLevel() const override {
    const auto st = state_.load();
    return st->config.LogLevel.name.empty() ? INFO() : st->config.LogLevel;
  }

  void SetWriter(std::shared_ptr<Writer> w) override {
    MutexLock l(mutex_);
    auto old = state_.load();
    auto st = std::make_shared<State>(*old);
    st->writer = std::make_shared<nopCloser>(std::move(w));
    publishLocked(std::move(st));
    if (old->writer) {
      // Lines held back by the old writer go out before it is let go.
      (void)old->writer->Flush();
      (void)old->writer->Close();
    }
  }

  // Also sends text lines a buffered writer still holds.
  fenwary::Error Sync() override {
    const auto st = state_.load();
    const fenwary::Error textErr = st->writer ? st->writer->Flush() : fenwary::Error();
    const fenwary::Error coreErr = st->core->Sync();
    return coreErr ? coreErr : textErr;
  }

  std::shared_ptr<Log> With(const std::vector<std::shared_ptr<Option>>& options) override {
    Config cfg = config();
    for (const auto& o : options) {
      if (o) o->Apply(cfg);
    }
    return std::make_shared<loggerImpl>(*this, std::move(cfg));
  }

  bool Enabled(const logger::LogLevel& level) const override {
    return level.order <= levelOrder_.load(std::memory_order_relaxed);
  }

  void WriteEntry(const logger::LogLevel& level, const contextutil::Context* ctx,
                  std::string_view tx, std::string_view message, const std::source_location& loc,
                  int depth) override {
    (void)depth;  // see log.h: the call site stays the statement's own
    const auto st = state_.load();
    if (!st->json) {
      writeText(*st, level.name, ctx ? std::string_view() : tx, message, loc);
      return;
    }
    const structured::Level cl = CoreLevel(level);
    if (!st->core->Enabled(cl)) return;
    Event ev;
    ev.Message = std::string(message);
    if (data_) ev.Data.emplace(data_->first, data_->second);
    ev.Date = Now();
    ev.LogLevel = WithoutBlanks(level.name);
    writeCore(*st, cl, loc, ev, ResourceFrom(ctx ? ctx : ctx_.get(), tx));
  }

 private:
  // Sets up the output for `cfg` and builds the state around it; writes the
  // defaults it needs back into the configuration.
  std::shared_ptr<State> buildState(Config cfg) const {
    auto st = std::make_shared<State>();
    if (cfg.Destination.order < 1 || cfg.Destination.order > 4) cfg.Destination = FILE_DEST();
    structured::Settings settings;
    settings.threshold = CoreLevel(cfg.LogLevel);
    std::shared_ptr<Writer> coreSink;
    if (cfg.Destination == MEMORY_DEST() || cfg.Destination.order == DISCARD_DEST().order) {
      st->writer = std::make_shared<nopCloser>(DiscardWriter());
    } else if (cfg.Destination.order == STDOUT_DEST().order) {
      st->writer = std::make_shared<nopCloser>(StdoutWriter());
      coreSink = StdoutWriter();
      settings.sample = true;
    } else if (cfg.Destination.order == STDERR_DEST().order) {
      st->writer = std::make_shared<nopCloser>(StderrWriter());
      coreSink = StderrWriter();
      settings.sample = true;
    } else {
      if (cfg.Name.empty()) cfg.Name = process::ProcessName();
      if (cfg.FileName.empty()) cfg.FileName = DefaultFileName(cfg.Name);
      if (cfg.MaxSize <= 0) cfg.MaxSize = kDefaultMaxSize;
      if (cfg.MaxBackups <= 0) cfg.MaxBackups = kDefaultMaxBackups;
      if (cfg.MaxAge <= 0) cfg.MaxAge = kDefaultMaxAge;
      RotatingFileOptions o;
      o.Filename = cfg.FileName;
      o.MaxBytes = cfg.MaxSize * g_megabyte.load();
      o.MaxBackups = static_cast<int>(std::min<int64_t>(cfg.MaxBackups, INT32_MAX));
      o.MaxAgeDays = static_cast<int>(std::min<int64_t>(cfg.MaxAge, INT32_MAX));
      o.Compress = true;
      o.Now = &Now;
      auto file = std::make_shared<RotatingFile>(std::move(o));
      st->writer = file;
      coreSink = file;
    }
    if (cfg.ServiceName.empty()) cfg.ServiceName = process::ProcessName();
    st->service = Service{cfg.ServiceName,  cfg.ServiceVersion, cfg.ServiceOwner,
                          cfg.BuildNumber,  cfg.CommitSHA,      cfg.BuildVersion,
                          cfg.CurrentEnvironment};
    st->core = std::make_shared<structured::Core>(settings, std::move(coreSink), &Now);
    st->json = cfg.LogFormat == "JSON";
    st->hostAndService = " " + hostName_ + " " + cfg.ServiceName + " ";
    st->config = std::move(cfg);
    return st;
  }

  void publishLocked(std::shared_ptr<const State> st) REQUIRES(mutex_) {
    levelOrder_.store(EffectiveOrder(st->config.LogLevel), std::memory_order_relaxed);
    state_.store(std::move(st));
  }

  void writeCore(const State& st, structured::Level cl, const std::source_location& loc,
                 const Event& ev, const Resource& res) const {
    using structured::Field;
    st.core->Write(cl, loc,
                   {Field::Object("Event", ev), Field::Object("Host", host_),
                    Field::Object("Service", st.service), Field::Object("Resource", res)});
  }

  void writeText(const State& st, std::string_view levelName, std::string_view tx,
                 std::string_view message, const std::source_location& loc) const {
    // One reusable buffer per thread; a writer that logs from inside its own
    // Write gets a fresh one.
    thread_local std::string tlBuf;
    thread_local bool tlBusy = false;
    std::string local;
    const bool reuse = !tlBusy;
    std::string& b = reuse ? tlBuf : local;
    tlBusy = true;
    b.clear();
    AppendStamp(b, Now());
    b.append(st.hostAndService);
    strfmt::AppendEscapedControls(b, tx);  // a client's endpoint identifier, for one
    b.append(" ", 1);
    // "dir/file:line" ("????:0" when the site is unknown), then ": <level> ".
    structured::AppendShortCaller(b, loc);
    AppendLevel(b, levelName);
    b.append(message);
    if (message.empty() || message.back() != '\n') b += '\n';
    (void)st.writer->Write(b);
    if (reuse) {
      if (b.capacity() > 64 * 1024) std::string().swap(b);  // don't pin a huge line
      tlBusy = false;
    }
  }

  std::string hostName_;
  Host host_;
  // Attached to every JSON event / source of JSON resource identifiers when
  // set; nothing in the gateway sets them.
  std::shared_ptr<const std::pair<std::string, DataValue>> data_;
  std::shared_ptr<const contextutil::Context> ctx_;

  Mutex mutex_;  // serialises replacing (and closing) the writer and the state
  std::atomic<std::shared_ptr<const State>> state_;
  std::atomic<int> levelOrder_{INFO().order};
};

struct Registry {
  Mutex mu;  // taken before any logger's mutex
  std::unordered_map<std::string, std::shared_ptr<loggerImpl>> nameToLogger GUARDED_BY(mu);
};

Result<LogPtr> createLocked(Registry& r, Config cfg) REQUIRES(r.mu) {
  if (cfg.LogFormat.empty()) cfg.LogFormat = "Text";
  if (cfg.Name.empty()) cfg.Name = process::ProcessName();
  if (auto it = r.nameToLogger.find(cfg.Name); it != r.nameToLogger.end()) {
    const std::string file = cfg.FileName.empty() ? DefaultFileName(cfg.Name) : cfg.FileName;
    return Result<LogPtr>(LogPtr(it->second),
                          Errorf("LoggerAlreadyInitialized for name :: %s and File :: %s",
                                         cfg.Name, file));
  }
  const std::string name = cfg.Name;
  auto l = std::make_shared<loggerImpl>(std::move(cfg));
  r.nameToLogger.emplace(name, l);
  return LogPtr(l);
}

// Made on first use and never destroyed: threads may still log while the
// process exits.
Registry& registry() {
  static Registry* const r = [] {
    auto* reg = new Registry;
    Config discard;
    discard.Name = "Discard-Logger";
    discard.Destination = DISCARD_DEST();
    MutexLock l(reg->mu);
    (void)createLocked(*reg, std::move(discard));
    return reg;
  }();
  return *r;
}

}  // namespace

Result<LogPtr> Create(const Config& config) {
  Registry& r = registry();
  MutexLock l(r.mu);
  return createLocked(r, config.Clone());
}

Result<LogPtr> Update(const Config& config) {
  Config cfg = config.Clone();
  if (cfg.Name.empty()) cfg.Name = process::ProcessName();
  Registry& r = registry();
  MutexLock l(r.mu);
  auto it = r.nameToLogger.find(cfg.Name);
  if (it == r.nameToLogger.end()) return createLocked(r, std::move(cfg));
  it->second->Reconfigure(std::move(cfg));
  return LogPtr(it->second);
}

LogPtr GetViaName(const std::string& name) {
  const std::string proc = process::ProcessName();
  const std::string& n = name.empty() ? proc : name;
  Registry& r = registry();
  MutexLock l(r.mu);
  if (auto it = r.nameToLogger.find(n); it != r.nameToLogger.end()) return it->second;
  if (n == proc) return createLocked(r, Config{}).value();
  // A programming error: every other logger is created before it is asked for.
  throw std::logic_error(strfmt::Format("logger with Name: %s does not exist", n));
}

LogPtr Get() { return GetViaName(""); }

Config ConfigOf(const Log& log) {
  if (const auto* l = dynamic_cast<const loggerImpl*>(&log)) return l->config();
  return {};
}

void SetMegabyteForTest(int64_t bytes) { g_megabyte.store(bytes > 0 ? bytes : kMiB); }

void SetClockForTest(Time (*clock)()) { g_clock.store(clock); }

}  // namespace fenwary::logger
