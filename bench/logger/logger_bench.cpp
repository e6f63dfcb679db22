// Cost of a log call: one filtered out by the level (no formatting at all)
// and one written as a full text line to a writer that drops the bytes.
#include <benchmark/benchmark.h>

#include "common/logger/logger.h"

namespace fenwary::logger {
namespace {

class dropWriter final : public Writer {
 public:
  fenwary::Error Write(std::string_view bytes) override {
    benchmark::DoNotOptimize(bytes.data());
    return {};
  }
  fenwary::Error Close() override { return {}; }
};

LogPtr MakeLogger(const std::string& name, const LogLevel& level) {
  Config c;
  c.Name = name;
  c.ServiceName = "GATEWAY-PLUGIN";
  c.Destination = DISCARD_DEST();
  c.LogLevel = level;
  LogPtr log = Create(c).value();
  log->SetWriter(std::make_shared<dropWriter>());
  return log;
}

void BM_FilteredOut(benchmark::State& state) {
  static LogPtr log = MakeLogger("bench-filtered", WARN());
  int64_t i = 0;
  for (auto _ : state) log->Debug("GATEWAY-PLUGIN", "download of %v took %d ms", "pkg", ++i);
}
BENCHMARK(BM_FilteredOut);
BENCHMARK(BM_FilteredOut)->Threads(2);

void BM_TextLine(benchmark::State& state) {
  static LogPtr log = MakeLogger("bench-text", INFO());
  int64_t i = 0;
  for (auto _ : state) log->Info("GATEWAY-PLUGIN", "download of %v took %d ms", "pkg", ++i);
}
BENCHMARK(BM_TextLine);
BENCHMARK(BM_TextLine)->Threads(2);

}  // namespace
}  // namespace fenwary::logger

BENCHMARK_MAIN();
