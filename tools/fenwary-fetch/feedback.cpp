/*
 * Formats byte counts, durations and progress lines, and shows fetch events to a person in one of
 * three modes. In terminal mode, one status line is redrawn in place through Draw, which skips
 * identical text and limits redraws to one per 100 ms unless forced. Plain mode writes whole lines
 * on 30 s and 10 s timers taken from the injected clock. TransferStarted must come before
 * Progress, because it sets the start time and offset that the rate is computed from.
 */
#include "tools/fenwary-fetch/feedback.h"

#include <algorithm>
#include <cmath>

namespace fenwary::fetch {
namespace {

using namespace std::chrono_literals;

constexpr auto kRedrawEvery = 100ms;
constexpr auto kPlainWaitEvery = 30s;
constexpr auto kPlainProgressEvery = 10s;

std::string Printf(const char* fmt, double a) {
  char buf[64];
  std::snprintf(buf, sizeof buf, fmt, a);
  return buf;
}

std::chrono::seconds Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d);
}

}  // namespace

// Values are divided by 1024 until below 1024, up to TiB. For example, 2147483648 gives 2048 MiB,
// then 2.00 GiB; two decimals are used only for values under 10 from MiB up.
std::string HumanBytes(int64_t n) {
  if (n < 1024) return std::to_string(n) + " B";
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  double v = static_cast<double>(n) / 1024;
  int u = 0;
  while (v >= 1024 && u < 3) {
    v /= 1024;
    ++u;
  }
  return Printf(v < 10 && u >= 2 ? "%.2f" : "%.1f", v) + " " + kUnits[u];
}

// Negative durations show as 0 s. Above an hour the seconds are dropped: 185 gives "3 min 05 s"
// and 7380 gives "2 h 03 min".
std::string HumanDuration(std::chrono::seconds d) {
  const int64_t s = std::max<int64_t>(0, d.count());
  char buf[48];
  if (s < 60) {
    std::snprintf(buf, sizeof buf, "%lld s", static_cast<long long>(s));
  } else if (s < 3600) {
    std::snprintf(buf, sizeof buf, "%lld min %02lld s", static_cast<long long>(s / 60),
                  static_cast<long long>(s % 60));
  } else {
    std::snprintf(buf, sizeof buf, "%lld h %02lld min", static_cast<long long>(s / 3600),
                  static_cast<long long>(s / 60 % 60));
  }
  return buf;
}

std::string WaitingLine(std::string_view name, std::chrono::seconds waited) {
  return "waiting for the gateway to download " + std::string(name) + " ... " + HumanDuration(waited);
}

// With width 80, pct takes 4 columns and tailRoom at least 56, so the bar gets 80-1-4-56-3 = 16
// columns. At 50%, filled is 8 and bar[7] becomes '>'.
std::string ProgressLine(int64_t received, int64_t total, double bytesPerSecond, int width) {
  const std::string rate = HumanBytes(static_cast<int64_t>(bytesPerSecond)) + "/s";
  if (total <= 0) return HumanBytes(received) + "  " + rate;
  const double frac = std::clamp(static_cast<double>(received) / static_cast<double>(total), 0.0, 1.0);
  std::string tail(" ");
  tail += HumanBytes(received) + " / " + HumanBytes(total) + "  " + rate;
  // The time left is shown only while bytes remain and the rate is known. It is rounded up so a
  // nearly finished transfer never shows 0 s.
  if (bytesPerSecond > 0 && received < total) {
    const auto left = static_cast<int64_t>(std::ceil(static_cast<double>(total - received) / bytesPerSecond));
    tail += "  " + HumanDuration(std::chrono::seconds(left)) + " left";
  }
  char pct[8];
  std::snprintf(pct, sizeof pct, "%3d%%", static_cast<int>(frac * 100));
  // Whatever room the numbers leave goes to the bar.
  // Room for the longest tail keeps the bar from jumping as the numbers change.
  const int tailRoom = std::max<int>(static_cast<int>(tail.size()), 56);
  const int room = width - 1 - static_cast<int>(std::string_view(pct).size()) - tailRoom - 3;
  // Width 0, which plain mode passes, always lands here and returns the full line without a bar,
  // since the width check below is skipped.
  if (room < 10) {
    std::string line = std::string(pct) + tail;
    // A narrow terminal keeps the share and the bytes.
    if (width > 0 && static_cast<int>(line.size()) >= width) {
      line = std::string(pct) + " " + HumanBytes(received) + " / " + HumanBytes(total);
    }
    return line;
  }
  const int filled = static_cast<int>(frac * room);
  std::string bar(static_cast<size_t>(room), ' ');
  std::fill_n(bar.begin(), filled, '=');
  // An empty or full bar gets no arrow head.
  if (filled < room && filled > 0) bar[static_cast<size_t>(filled) - 1] = '>';
  return std::string(pct) + " [" + bar + "]" + tail;
}

// Widths under 20 are raised to 20, so that width_ - 1 stays positive when Draw cuts lines.
Feedback::Feedback(FeedbackMode mode, std::FILE* out, int width, SteadyNow now)
    : mode_(mode), out_(out), width_(std::max(width, 20)), now_(std::move(now)) {}

// Ends an open status line, so whatever the program writes next starts on a fresh line.
Feedback::~Feedback() { EndStatus(); }

void Feedback::EndStatus() {
  if (!statusShown_) return;
  std::fputs("\n", out_);
  std::fflush(out_);
  statusShown_ = false;
}

void Feedback::Draw(const std::string& text, bool force) {
  const auto t = now_();
  if (statusShown_ && text == lastText_) return;
  if (!force && statusShown_ && t - lastDraw_ < kRedrawEvery) return;
  lastDraw_ = t;
  lastText_ = text;
  // The line is cut to one column short of the width, so the cursor never wraps and "\r" still
  // returns to the same line.
  std::string line = text.substr(0, static_cast<size_t>(width_ - 1));
  // "\r" goes back to column 0 and the ANSI "\x1b[K" clears the rest of the line, so a shorter
  // text leaves no trailing characters.
  std::fputs(("\r\x1b[K" + line).c_str(), out_);
  std::fflush(out_);
  statusShown_ = true;
}

void Feedback::Line(std::string_view text) {
  if (mode_ == FeedbackMode::kQuiet) return;
  // Closing the status line first keeps this line from overwriting it.
  EndStatus();
  std::fprintf(out_, "%.*s\n", static_cast<int>(text.size()), text.data());
  std::fflush(out_);
}

// Written in every mode, quiet included.
void Feedback::Error(std::string_view text) {
  EndStatus();
  std::fprintf(out_, "fenwary-fetch: %.*s\n", static_cast<int>(text.size()), text.data());
  std::fflush(out_);
}

void Feedback::Waiting(std::string_view name, std::chrono::seconds waited) {
  switch (mode_) {
    case FeedbackMode::kQuiet:
      return;
    case FeedbackMode::kTerminal:
      Draw(WaitingLine(name, waited), false);
      return;
    case FeedbackMode::kPlain:
      // The first call announces the wait; later calls write a line only once 30 s have passed
      // since the previous one.
      if (!waitAnnounced_) {
        waitAnnounced_ = true;
        lastPlain_ = now_();
        Line("waiting for the gateway to download " + std::string(name));
      } else if (now_() - lastPlain_ >= kPlainWaitEvery) {
        lastPlain_ = now_();
        Line("still " + WaitingLine(name, waited));
      }
      return;
  }
}

void Feedback::TransferStarted(int64_t offset, int64_t total) {
  transferStart_ = now_();
  // Resetting the plain timer delays the first progress line until 10 s into the transfer.
  lastPlain_ = transferStart_;
  transferOffset_ = offset;
  if (mode_ == FeedbackMode::kTerminal) {
    // Ending the waiting line first leaves it visible above the new progress bar.
    EndStatus();
    Draw(ProgressLine(offset, total, 0, width_), true);
  }
}

void Feedback::Progress(int64_t received, int64_t total) {
  if (mode_ == FeedbackMode::kQuiet) return;
  const auto t = now_();
  const double secs = std::chrono::duration<double>(t - transferStart_).count();
  // Resumed bytes are excluded from the rate. For example, an offset of 10 MiB and 30 MiB received
  // after 4 s give 5 MiB/s.
  const double rate = secs > 0 ? static_cast<double>(received - transferOffset_) / secs : 0;
  if (mode_ == FeedbackMode::kTerminal) {
    // The final update is forced so that 100% is drawn even within 100 ms of the previous redraw.
    Draw(ProgressLine(received, total, rate, width_), total > 0 && received >= total);
    return;
  }
  if (t - lastPlain_ >= kPlainProgressEvery) {
    lastPlain_ = t;
    Line("received " + ProgressLine(received, total, rate, 0) + " after " + HumanDuration(Seconds(t - transferStart_)));
  }
}

}  // namespace fenwary::fetch
