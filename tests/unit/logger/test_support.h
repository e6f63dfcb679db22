// Shared fixtures for the logger tests: a recording writer, a settable
// clock, a per-process scratch folder that is also the invocation folder
// (the program appears as <scratch>/bin/agent), and file helpers.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/logger/logger.h"
#include "common/runtime/timeutil.h"
#include "common/runtime/util.h"
#include "tests/support/eventually.h"

namespace fenwary::logger::testing {

// Records every Write call as it came, and counts closes.
class RecordingWriter final : public Writer {
 public:
  fenwary::Error Write(std::string_view bytes) override {
    std::lock_guard<std::mutex> l(mu_);
    writes_.emplace_back(bytes);
    return {};
  }
  fenwary::Error Close() override {
    closes_.fetch_add(1);
    return {};
  }
  std::vector<std::string> writes() {
    std::lock_guard<std::mutex> l(mu_);
    return writes_;
  }
  int closes() const { return closes_.load(); }

 private:
  std::mutex mu_;
  std::vector<std::string> writes_;  // guarded by mu_
  std::atomic<int> closes_{0};
};

inline std::atomic<int64_t> g_fakeSec{0};
inline std::atomic<int64_t> g_fakeNsec{0};
inline Time FakeNow() { return Time::FromUnix(g_fakeSec.load(), g_fakeNsec.load()); }
inline void SetFakeTime(const Time& t) {
  g_fakeSec.store(t.Unix());
  g_fakeNsec.store(t.Nanosecond());
}

// The scratch folder, made once per process; the process's own argument
// vector points into it, so derived log file names land there.
inline const std::string& Scratch() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/gw-logger-test-XXXXXX";
    const char* d = mkdtemp(tmpl);
    if (d == nullptr) std::abort();
    std::string s = d;
    std::filesystem::create_directories(s + "/bin");
    static std::string argv0 = s + "/bin/agent";
    static char* argv[] = {argv0.data(), nullptr};
    process::SetArgs(1, argv);
    // Outlives the function-local static, whose destructor runs first.
    static const std::string* const forCleanup = new std::string(s);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(*forCleanup, ec);
    });
    return s;
  }();
  return dir;
}

// Makes sure the argument vector is set before anything asks for the
// process name.
inline const bool kScratchReady = !Scratch().empty();

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : text) {
    cur += c;
    if (c == '\n') {
      out.push_back(cur);
      cur.clear();
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

inline int Mode(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 0777);
}

using testsupport::Eventually;

inline std::vector<std::string> FilesIn(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Resets the process-wide test hooks after each test.
class LoggerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    SetClockForTest(nullptr);
    SetMegabyteForTest(0);
    process::SetHostnameFailsForTest(false);
  }
  // A fresh folder below the scratch folder.
  static std::string NewDir(const std::string& name) {
    std::string d = Scratch() + "/" + name;
    std::filesystem::remove_all(d);
    std::filesystem::create_directories(d);
    return d;
  }
};

}  // namespace fenwary::logger::testing
