// A Log that keeps every entry in memory, for checking what was logged.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "common/logger/log.h"

namespace fenwary::testing {

// Keeps only what reaches WriteEntry: the level's name, the tx text and the message. Enabled
// answers true for every level and LogLevel reports TRACE; the other overrides keep nothing.
class CaptureLog final : public logger::Log {
 public:
  struct Entry {
    std::string level, tx, message;
  };

  // Returns a copy taken under the lock, so a test can inspect it while other threads go on
  // writing.
  std::vector<Entry> Entries() const {
    std::lock_guard<std::mutex> l(mu_);
    return entries_;
  }
  // True when some entry's message contains `text`.
  bool Has(std::string_view text) const {
    std::lock_guard<std::mutex> l(mu_);
    for (const auto& e : entries_) {
      if (e.message.find(text) != std::string::npos) return true;
    }
    return false;
  }

  // GetWriter and With return nullptr, and SetWriter, LogEvent and Sync do nothing, so entries_ is
  // the only state.
  std::shared_ptr<logger::Writer> GetWriter() override { return nullptr; }
  void LogEvent(const contextutil::Context&, const logger::Event&, std::source_location) override {}
  logger::LogLevel LogLevel() const override { return logger::TRACE(); }
  void SetWriter(std::shared_ptr<logger::Writer>) override {}
  fenwary::Error Sync() override { return {}; }
  std::shared_ptr<Log> With(const std::vector<std::shared_ptr<logger::Option>>&) override { return nullptr; }
  bool Enabled(const logger::LogLevel&) const override { return true; }
  void WriteEntry(const logger::LogLevel& level, const contextutil::Context*, std::string_view tx,
                  std::string_view message, const std::source_location&, int) override {
    std::lock_guard<std::mutex> l(mu_);
    entries_.push_back({level.name, std::string(tx), std::string(message)});
  }

 private:
  // Mutable so the const readers Entries and Has can lock it too.
  mutable std::mutex mu_;
  std::vector<Entry> entries_;
};

}  // namespace fenwary::testing
