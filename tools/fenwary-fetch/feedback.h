// What fenwary-fetch tells the person or script that runs it.
//
//   kTerminal  one status line redrawn in place: the wait for the gateway
//              ("waiting for the gateway to download NAME ... 12 s"), then a
//              progress bar with bytes, rate and time left.
//   kPlain     whole lines only, for logs and pipes: one when the wait
//              starts and one every 30 s, progress every 10 s.
//   kQuiet     errors only.
//
// Errors are written in every mode. Redraws are throttled by the injected
// clock, so callers may report as often as they like. One thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

namespace fenwary::fetch {

enum class FeedbackMode { kTerminal, kPlain, kQuiet };

using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;

// "512 B", "1.5 KiB", "12.3 MiB", "2.00 GiB".
std::string HumanBytes(int64_t n);
// "12 s", "3 min 05 s", "2 h 03 min".
std::string HumanDuration(std::chrono::seconds d);
std::string WaitingLine(std::string_view name, std::chrono::seconds waited);
// " 42% [=======>      ] 12.3 MiB / 27.0 MiB  4.5 MiB/s  3 s left" fitted
// to `width` columns; without a known total: bytes and rate only.
std::string ProgressLine(int64_t received, int64_t total, double bytesPerSecond, int width);

// What a fetch reports while it runs. Feedback shows it to a person; other
// front ends (the apt method) turn it into their own messages.
class FetchEvents {
 public:
  virtual ~FetchEvents() = default;
  // A note of what happens.
  virtual void Line(std::string_view text) = 0;
  // The gateway still fetches `name`; `waited` since the first answer.
  virtual void Waiting(std::string_view name, std::chrono::seconds waited) = 0;
  // A transfer starts with `offset` bytes already on disk.
  virtual void TransferStarted(int64_t offset, int64_t total) = 0;
  // `received` counts every byte of the file, those resumed from included.
  virtual void Progress(int64_t received, int64_t total) = 0;
  // Ends the status line, if any, so the next output starts on its own line.
  virtual void EndStatus() = 0;
};

class Feedback : public FetchEvents {
 public:
  Feedback(FeedbackMode mode, std::FILE* out, int width = 80,
           SteadyNow now = [] { return std::chrono::steady_clock::now(); });
  ~Feedback() override;

  FeedbackMode mode() const { return mode_; }

  // Not shown in quiet mode.
  void Line(std::string_view text) override;
  void Error(std::string_view text);
  void Waiting(std::string_view name, std::chrono::seconds waited) override;
  void TransferStarted(int64_t offset, int64_t total) override;
  void Progress(int64_t received, int64_t total) override;
  void EndStatus() override;

 private:
  void Draw(const std::string& text, bool force);

  const FeedbackMode mode_;
  std::FILE* const out_;
  const int width_;
  const SteadyNow now_;
  bool statusShown_ = false;
  std::string lastText_;
  std::chrono::steady_clock::time_point lastDraw_{};
  std::chrono::steady_clock::time_point lastPlain_{};
  bool waitAnnounced_ = false;
  std::chrono::steady_clock::time_point transferStart_{};
  int64_t transferOffset_ = 0;
};

}  // namespace fenwary::fetch
