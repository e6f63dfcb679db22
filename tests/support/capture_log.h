// A Log that keeps every entry in memory, for tests that look at what was
// logged. Lines read "<LEVEL> <tx> <message>" with the level name trimmed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/logger/log.h"

namespace fenwary::testsupport {

// Only WriteEntry records anything; LogEvent and the other overrides do nothing, and With returns
// nullptr.
class CaptureLog final : public logger::Log {
 public:
  struct Entry {
    std::string level, tx, message;
    std::string Line() const { return level + " " + tx + " " + message; }
  };

  // Returns a copy made under the lock, so callers can iterate while writers keep appending.
  std::vector<Entry> Entries() const {
    std::lock_guard<std::mutex> l(mu_);
    return entries_;
  }
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    for (const auto& e : Entries()) out.push_back(e.Line());
    return out;
  }
  // Lines containing `needle`.
  int Count(std::string_view needle) const {
    int n = 0;
    // Counts lines, not occurrences: a line holding the needle twice adds one.
    for (const auto& s : Lines()) n += s.find(needle) != std::string::npos;
    return n;
  }
  bool Has(std::string_view needle) const { return Count(needle) > 0; }
  // Waits (bounded) until a line contains `needle`.
  bool WaitFor(std::string_view needle, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    // The predicate runs with mu_ held, so it reads entries_ directly; calling Entries would lock
    // mu_ again and deadlock. Unlike Eventually, the limit is not stretched by TimeScale.
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, limit, [&] {
      for (const auto& e : entries_) {
        if (e.Line().find(needle) != std::string::npos) return true;
      }
      return false;
    });
  }
  std::string Dump() const {
    std::string out;
    for (const auto& s : Lines()) out += s + "\n";
    return out;
  }

  std::shared_ptr<logger::Writer> GetWriter() override { return nullptr; }
  void LogEvent(const contextutil::Context&, const logger::Event&, std::source_location) override {}
  // Every level is reported as enabled, so callers never filter an entry out before WriteEntry.
  logger::LogLevel LogLevel() const override { return logger::TRACE(); }
  void SetWriter(std::shared_ptr<logger::Writer>) override {}
  fenwary::Error Sync() override { return {}; }
  std::shared_ptr<Log> With(const std::vector<std::shared_ptr<logger::Option>>&) override { return nullptr; }
  bool Enabled(const logger::LogLevel&) const override { return true; }
  void WriteEntry(const logger::LogLevel& level, const contextutil::Context*, std::string_view tx,
                  std::string_view message, const std::source_location&, int) override {
    // Trailing spaces of padded level names are trimmed, so "INFO   " is stored as "INFO".
    std::string name = level.name;
    while (!name.empty() && name.back() == ' ') name.pop_back();
    std::lock_guard<std::mutex> l(mu_);
    entries_.push_back({std::move(name), std::string(tx), std::string(message)});
    // Wakes WaitFor callers to check again after each new entry.
    cv_.notify_all();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Entry> entries_;  // guarded by mu_
};

}  // namespace fenwary::testsupport
