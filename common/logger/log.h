// The logger interface every module logs through.
//
// A `Log` is obtained from the registry (`Create`, `Update`, `Get`,
// `GetViaName`, see logger.h). The level operations are templates: a call
// whose level is filtered out returns before anything is formatted. The call
// site is captured by `Fmt`'s default std::source_location argument, so the
// caller field of each line names the statement that logged.
//
// The arguments are where texts from outside enter a line: their control
// characters are written escaped (\r, \n, \xNN; see
// strfmt::AppendEscapedControls), so that no request can break a line or
// plant one; the format text and strfmt::Verbatim arguments stay as they are.
// The transaction identifier is escaped the same way.
//
// Call depth: `RelativeCallDepth` and the `calldepth` of the "WithLevel"
// operations are accepted, but the caller field always names the logging
// statement itself: a source_location is fixed where the call is written and
// cannot be moved to an outer frame.
//
// Thread safety: every operation may be called from any thread at any time,
// also while `Update` or `SetWriter` run elsewhere; each line goes wholly to
// one writer.
#pragma once

#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "common/contextutil/context.h"
#include "common/runtime/error.h"
#include "common/runtime/strfmt.h"
#include "common/runtime/timeutil.h"

namespace fenwary::logger {

struct LogLevel {
  int order = 0;
  std::string name;   // six characters, blank-filled; empty = unset
  std::string value;  // JSON text, e.g. "\"INFO\""
  bool operator==(const LogLevel&) const = default;
  std::string ToString() const { return name; }
};

// Level constants (order grows with detail).
const LogLevel& OFF();
const LogLevel& FATAL();
const LogLevel& ERROR();
const LogLevel& WARN();
const LogLevel& INFO();
const LogLevel& DEBUG();
const LogLevel& TRACE();
// JSON reading: trimmed, upper-cased raw JSON text against the values;
// anything else gives INFO. Never fails.
LogLevel LevelFromJSON(std::string_view rawJson);

// Something log lines can be written to and that can be closed.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual fenwary::Error Write(std::string_view bytes) = 0;
  virtual fenwary::Error Close() = 0;
  // Waits until every byte written before the call has left this writer;
  // writers that hold nothing back have nothing to do.
  virtual fenwary::Error Flush() { return {}; }
};

// Format text plus the call site of the logging statement.
struct Fmt {
  template <class S>
    requires std::convertible_to<const S&, std::string_view>
  Fmt(const S& s, std::source_location l = std::source_location::current())  // NOLINT
      : text(s), loc(l) {}
  std::string_view text;
  std::source_location loc;
};

// Structured event records (JSON output); see event.h for their forms.
struct Event;

struct Config;

// Option for With(); adjusts the configuration of the logger copy.
class Option {
 public:
  virtual ~Option() = default;
  virtual void Apply(Config& config) const { (void)config; }
};

// The calling thread's buffer for building messages (see Log::Emit).
struct MessageBuffer {
  std::string text;
  bool busy = false;
};
inline MessageBuffer& ThreadMessageBuffer() {
  thread_local MessageBuffer b;
  return b;
}

class Log {
 public:
  virtual ~Log() = default;

  // --- level operations (templates over the virtual primitives below) ---
  template <class... A>
  void Debug(std::string_view tx, Fmt f, const A&... a) { Emit(DEBUG(), nullptr, tx, 0, {}, f, a...); }
  template <class... A>
  void DebugC(const contextutil::Context& c, Fmt f, const A&... a) { Emit(DEBUG(), &c, {}, 0, {}, f, a...); }
  template <class... A>
  void DebugWithLevel(std::string_view tx, int depth, Fmt f, const A&... a) { Emit(DEBUG(), nullptr, tx, depth, {}, f, a...); }
  template <class... A>
  void Error(std::string_view tx, std::string_view code, Fmt f, const A&... a) { Emit(ERROR(), nullptr, tx, 0, code, f, a...); }
  template <class... A>
  void ErrorC(const contextutil::Context& c, std::string_view code, Fmt f, const A&... a) { Emit(ERROR(), &c, {}, 0, code, f, a...); }
  template <class... A>
  void ErrorWithLevel(std::string_view tx, int depth, std::string_view code, Fmt f, const A&... a) { Emit(ERROR(), nullptr, tx, depth, code, f, a...); }
  template <class... A>
  void Fatal(std::string_view tx, std::string_view code, Fmt f, const A&... a) { Emit(FATAL(), nullptr, tx, 0, code, f, a...); }
  template <class... A>
  void FatalC(const contextutil::Context& c, std::string_view code, Fmt f, const A&... a) { Emit(FATAL(), &c, {}, 0, code, f, a...); }
  template <class... A>
  void FatalWithLevel(std::string_view tx, int depth, std::string_view code, Fmt f, const A&... a) { Emit(FATAL(), nullptr, tx, depth, code, f, a...); }
  template <class... A>
  void Info(std::string_view tx, Fmt f, const A&... a) { Emit(INFO(), nullptr, tx, 0, {}, f, a...); }
  template <class... A>
  void InfoC(const contextutil::Context& c, Fmt f, const A&... a) { Emit(INFO(), &c, {}, 0, {}, f, a...); }
  template <class... A>
  void InfoWithLevel(std::string_view tx, int depth, Fmt f, const A&... a) { Emit(INFO(), nullptr, tx, depth, {}, f, a...); }
  template <class... A>
  void Trace(std::string_view tx, Fmt f, const A&... a) { Emit(TRACE(), nullptr, tx, 0, {}, f, a...); }
  template <class... A>
  void TraceC(const contextutil::Context& c, Fmt f, const A&... a) { Emit(TRACE(), &c, {}, 0, {}, f, a...); }
  template <class... A>
  void TraceWithLevel(std::string_view tx, int depth, Fmt f, const A&... a) { Emit(TRACE(), nullptr, tx, depth, {}, f, a...); }
  template <class... A>
  void Warn(std::string_view tx, Fmt f, const A&... a) { Emit(WARN(), nullptr, tx, 0, {}, f, a...); }
  template <class... A>
  void WarnC(const contextutil::Context& c, Fmt f, const A&... a) { Emit(WARN(), &c, {}, 0, {}, f, a...); }
  template <class... A>
  void WarnWithLevel(std::string_view tx, int depth, Fmt f, const A&... a) { Emit(WARN(), nullptr, tx, depth, {}, f, a...); }

  // --- virtual operations ---
  virtual std::shared_ptr<Writer> GetWriter() = 0;
  virtual void LogEvent(const contextutil::Context& ctx, const Event& event,
                        std::source_location loc = std::source_location::current()) = 0;
  // The configured level, or INFO when unset.
  virtual logger::LogLevel LogLevel() const = 0;
  // Text output goes to `w` from now on; the logger never closes `w`.
  virtual void SetWriter(std::shared_ptr<Writer> w) = 0;
  virtual fenwary::Error Sync() = 0;
  virtual std::shared_ptr<Log> With(const std::vector<std::shared_ptr<Option>>& options) = 0;

  // --- primitives used by the templates ---
  // True when an entry of `level` passes the configured threshold.
  virtual bool Enabled(const logger::LogLevel& level) const = 0;
  // Writes one entry whose message is already built.
  virtual void WriteEntry(const logger::LogLevel& level, const contextutil::Context* ctx,
                          std::string_view tx, std::string_view message,
                          const std::source_location& loc, int depth) = 0;

 private:
  template <class... A>
  void Emit(const logger::LogLevel& lvl, const contextutil::Context* ctx, std::string_view tx,
            int depth, std::string_view code, const Fmt& f, const A&... a) {
    if (!Enabled(lvl)) return;
    // The message is built in a buffer of this thread that keeps its
    // capacity; a log call made while one is being built (from formatting
    // or writing it) gets a fresh one.
    MessageBuffer& tl = ThreadMessageBuffer();
    std::string fresh;
    const bool reuse = !tl.busy;
    std::string& msg = reuse ? tl.text : fresh;
    tl.busy = true;
    msg.clear();
    if (!code.empty() || &lvl == &ERROR() || &lvl == &FATAL()) {
      // Error and fatal: the code, one blank and the format, then the arguments.
      std::string joined;
      joined.reserve(code.size() + 1 + f.text.size());
      joined.append(code);
      joined += ' ';
      joined.append(f.text);
      strfmt::FormatEscapedTo(msg, joined, a...);
    } else {
      strfmt::FormatEscapedTo(msg, f.text, a...);
    }
    WriteEntry(lvl, ctx, tx, msg, f.loc, depth);
    if (reuse) {
      if (msg.capacity() > 64 * 1024) std::string().swap(msg);  // don't pin a huge message
      tl.busy = false;
    }
  }
};

using LogPtr = std::shared_ptr<Log>;

}  // namespace fenwary::logger
