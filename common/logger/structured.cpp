/*
 * Encodes the JSON lines of the structured core and formats their short caller text. Core::Write
 * checks the level and the sink, asks sampledIn whether the entry fits the per-level budget for
 * the current second, then encodes "Caller" and each field's object into a local string and gives
 * it to the sink in one Write. AppendShortCaller caches formatted caller text per thread, so
 * repeated call sites skip the path search. The sampling counters are the only state threads
 * share.
 */
#include "common/logger/structured.h"

#include <string.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>

#include "common/logger/rotating_file.h"
#include "common/logger/writers.h"

namespace fenwary::logger::structured {

namespace {

void appendCallerText(std::string& out, const std::source_location& loc) {
  std::string_view file = loc.file_name() ? loc.file_name() : "";
  if (file.empty()) {
    out += "????:0";
    return;
  }
  // The last two path elements: found from the end with memrchr, which
  // skips the long directory part quickly.
  const char* const begin = file.data();
  const void* last = ::memrchr(begin, '/', file.size());
  if (last != nullptr && last != begin) {
    const size_t lastAt = static_cast<size_t>(static_cast<const char*>(last) - begin);
    const void* prev = ::memrchr(begin, '/', lastAt);
    if (prev != nullptr) file.remove_prefix(static_cast<size_t>(static_cast<const char*>(prev) - begin) + 1);
  }
  // Twelve bytes hold ':' and the ten digits of any 32-bit line number.
  char line[12];
  line[0] = ':';
  const char* end = std::to_chars(line + 1, line + sizeof line, loc.line()).ptr;
  out.append(file).append(line, static_cast<size_t>(end - line));
}

}  // namespace

// The same statements log again and again: each thread keeps the text of
// recent call sites in a small table indexed by file name and line.
void AppendShortCaller(std::string& out, const std::source_location& loc) {
  struct Site {
    const char* file;
    uint_least32_t line;
    uint8_t size;
    char text[59];
  };
  thread_local std::array<Site, 32> sites;  // zero-initialised: no file
  const char* const file = loc.file_name();
  if (file == nullptr) {
    appendCallerText(out, loc);
    return;
  }
  // The slot comes from the file-name pointer divided by 8, plus the line, modulo 32. A hit needs
  // the same pointer and line, and a different site in the same slot overwrites it.
  Site& site = sites[(reinterpret_cast<uintptr_t>(file) / 8 + loc.line()) % sites.size()];
  if (site.file == file && site.line == loc.line()) {
    out.append(site.text, site.size);
    return;
  }
  const size_t before = out.size();
  appendCallerText(out, loc);
  const size_t size = out.size() - before;
  // Text longer than 59 bytes is written but not cached.
  if (size <= sizeof site.text) {
    site.file = file;
    site.line = loc.line();
    site.size = static_cast<uint8_t>(size);
    std::memcpy(site.text, out.data() + before, size);
  }
}

Core::Core(Settings settings, std::shared_ptr<Writer> sink, Clock clock)
    : settings_(settings), sink_(std::move(sink)), clock_(clock ? clock : &Time::Now) {}

bool Core::sampledIn(Level l) {
  if (!settings_.sample) return true;
  // Levels start at -1, so +1 maps Debug to counters_[0] and Critical to counters_[4].
  Counter& c = counters_[static_cast<int>(l) + 1];
  const int64_t now = clock_().UnixNano();
  int64_t n;
  int64_t resetAt = c.resetAt.load(std::memory_order_acquire);
  // Still inside the current one-second window, so this entry is counted.
  if (resetAt > now) {
    n = c.count.fetch_add(1) + 1;
  } else {
    // A new window: whoever moves the window end restarts the count.
    c.count.store(1);
    if (c.resetAt.compare_exchange_strong(resetAt, now + 1000000000)) {
      n = 1;
    } else {
      n = c.count.fetch_add(1) + 1;
    }
  }
  // With first 100 and thereafter 100, entries 1 to 100 pass, then 200, 300 and so on within the
  // same second.
  if (n <= settings_.first) return true;
  return (n - settings_.first) % settings_.thereafter == 0;
}

void Core::Write(Level l, const std::source_location& loc, std::initializer_list<Field> fields) {
  // Level and sink are checked before sampling, so filtered entries do not use up the sampling
  // count.
  if (!Enabled(l) || !sink_) return;
  if (!sampledIn(l)) return;
  std::string caller;
  AppendShortCaller(caller, loc);
  std::string line;
  line.reserve(512);
  line += '{';
  ObjectEncoder enc(line);
  enc.AddString("Caller", caller);
  for (const Field& f : fields) {
    enc.AddObjectWith(f.key, [&](ObjectEncoder& e) { f.write(f.value, e); });
  }
  line += "}\n";
  // Write errors go to standard error, not to the caller.
  if (auto err = sink_->Write(line)) ReportInternalError("write error", err);
}

fenwary::Error Core::Sync() {
  // Only a RotatingFile sink has anything to flush; every other sink succeeds at once.
  if (auto* f = dynamic_cast<RotatingFile*>(sink_.get())) return f->Sync();
  return {};
}

}  // namespace fenwary::logger::structured
