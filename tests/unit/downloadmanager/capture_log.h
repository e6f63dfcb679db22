// A Log that keeps every entry in memory as "LEVEL tx message".
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/logger/log.h"

namespace fenwary::dltest {

// Every level counts as enabled, and each entry is appended as soon as WriteEntry is called. A
// test can therefore check Has or Count right after the logged call returns. mu_ guards lines_
// because entries can arrive from executor worker threads.
class CaptureLog final : public logger::Log {
 public:
  // Returns a copy taken under the lock, so callers can iterate while other threads keep logging.
  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> l(mu_);
    return lines_;
  }
  // Counts matching lines, not occurrences: a line that contains the needle twice adds one.
  int Count(std::string_view needle) const {
    std::lock_guard<std::mutex> l(mu_);
    int n = 0;
    for (const auto& s : lines_) n += s.find(needle) != std::string::npos;
    return n;
  }
  bool Has(std::string_view needle) const { return Count(needle) > 0; }
  // Goes through Lines(), so the lock is held only while copying, not while the text is built.
  std::string Dump() const {
    std::string out;
    for (const auto& s : Lines()) out += s + "\n";
    return out;
  }

  // The writer, event, option and sync paths do nothing and hand back null or empty values;
  // WriteEntry is the only path that records anything.
  std::shared_ptr<logger::Writer> GetWriter() override { return nullptr; }
  void LogEvent(const contextutil::Context&, const logger::Event&, std::source_location) override {}
  logger::LogLevel LogLevel() const override { return logger::TRACE(); }
  void SetWriter(std::shared_ptr<logger::Writer>) override {}
  fenwary::Error Sync() override { return {}; }
  std::shared_ptr<Log> With(const std::vector<std::shared_ptr<logger::Option>>&) override {
    return nullptr;
  }
  bool Enabled(const logger::LogLevel&) const override { return true; }
  void WriteEntry(const logger::LogLevel& level, const contextutil::Context*, std::string_view tx,
                  std::string_view message, const std::source_location&, int) override {
    // Trailing spaces are stripped from the level name so that lines read as "INFO e1 ...". An
    // empty tx still leaves two spaces between the level and the message, as in "INFO  File
    // downloaded".
    std::string name = level.name;
    while (!name.empty() && name.back() == ' ') name.pop_back();
    std::lock_guard<std::mutex> l(mu_);
    lines_.push_back(name + " " + std::string(tx) + " " + std::string(message));
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace fenwary::dltest
