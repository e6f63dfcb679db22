// The structured logging core behind JSON-format loggers: a level
// threshold, an optional per-level sampler, a JSON line encoder and a sink.
//
// An entry is one JSON object on one line: "Caller" (short form,
// "dir/file:line") followed by the entry's object fields in the order
// given. The core writes no message, level, time or logger-name key.
//
// A Core is immutable after construction except for its sampling counters,
// which are atomics: Write may run on any number of threads at once. Each
// line is encoded in a private buffer and handed to the sink in one write.
// Sink errors are reported on standard error.
#pragma once

#include <array>
#include <atomic>
#include <initializer_list>
#include <memory>
#include <source_location>
#include <string_view>

#include "common/logger/event.h"
#include "common/logger/log.h"

namespace fenwary::logger::structured {

enum class Level : int { Debug = -1, Info = 0, Warn = 1, Error = 2, Critical = 3 };

using Clock = Time (*)();

struct Settings {
  Level threshold = Level::Info;
  // Within each second the first `first` entries of one level are written,
  // after that every `thereafter`-th.
  bool sample = false;
  int first = 100;
  int thereafter = 100;
};

// One object-valued field of an entry; refers to a value that outlives the
// Write call.
struct Field {
  std::string_view key;
  const void* value;
  void (*write)(const void* value, ObjectEncoder& enc);

  template <class T>
  static Field Object(std::string_view key, const T& v) {
    return {key, &v, [](const void* p, ObjectEncoder& e) { static_cast<const T*>(p)->MarshalLogObject(e); }};
  }
};

class Core {
 public:
  // A null sink writes nothing; `clock` times the sampling windows.
  Core(Settings settings, std::shared_ptr<Writer> sink, Clock clock);

  bool Enabled(Level l) const { return static_cast<int>(l) >= static_cast<int>(settings_.threshold); }
  const Settings& settings() const { return settings_; }
  const std::shared_ptr<Writer>& sink() const { return sink_; }

  // Writes one entry if the level passes and the sampler lets it through.
  void Write(Level l, const std::source_location& caller, std::initializer_list<Field> fields);
  // Flushes the sink where that means anything (a log file).
  fenwary::Error Sync();

 private:
  bool sampledIn(Level l);

  struct Counter {
    std::atomic<int64_t> resetAt{0};  // Unix nanoseconds at which the window ends
    std::atomic<int64_t> count{0};
  };

  const Settings settings_;
  const std::shared_ptr<Writer> sink_;
  const Clock clock_;
  std::array<Counter, 5> counters_;  // per level, Debug..Critical
};

// Appends "dir/file:line": the last two components of the source path.
void AppendShortCaller(std::string& out, const std::source_location& loc);

}  // namespace fenwary::logger::structured
