// One large download through `Download` with SHA-256 validation (written
// whole, and through the partial kept for a continuation), next to
// the usual shell pipeline `curl -o` followed by `sha256sum`, and next to
// the machine's two limits (curl into /dev/null, OpenSSL's SHA-256 of the
// cached file), in one run and against the same loopback server.
//
// Environment:
//   GW_BENCH_FILE     the file to serve (made when absent: GW_BENCH_SIZE_MB
//                     MiB of pseudo-random bytes, default 1024)
//   GW_BENCH_URL      URL of that file on a running server (nginx from
//                     run.sh); without it the in-test server serves it
//   GW_BENCH_WORKDIR  where downloads go (default: a fresh temp folder)
// run.sh sets all three and prints the ratio.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include "common/downloader/downloader.h"
#include "tests/support/http_server.h"

namespace fenwary {
namespace {

struct Fixture {
  std::string file;
  std::string url;
  std::string workdir;
  std::string sha256;
  std::unique_ptr<testsupport::HttpServer> server;
  std::unique_ptr<testsupport::TempDir> temp;
};

std::string Env(const char* name, const std::string& def = "") {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : def;
}

Fixture& Get() {
  static Fixture f = [] {
    Fixture f;
    f.temp = std::make_unique<testsupport::TempDir>();
    f.workdir = Env("GW_BENCH_WORKDIR", f.temp->path());
    f.file = Env("GW_BENCH_FILE", f.temp->path() + "/source.bin");
    if (!std::filesystem::exists(f.file)) {
      const size_t mib = std::stoul(Env("GW_BENCH_SIZE_MB", "1024"));
      std::ofstream out(f.file, std::ios::binary);
      std::mt19937_64 rng(42);
      std::string block(1 << 20, '\0');
      for (size_t i = 0; i < mib; ++i) {
        for (size_t j = 0; j < block.size(); j += 8) {
          const uint64_t v = rng();
          std::memcpy(&block[j], &v, 8);
        }
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
      }
    }
    std::ifstream in(f.file, std::ios::binary);
    f.sha256 = checksum::GetService(checksum::SHA256()).value()->Calculate(in).value();
    f.url = Env("GW_BENCH_URL");
    if (f.url.empty()) {
      const std::string path = f.file;
      f.server = std::make_unique<testsupport::HttpServer>(
          [path](const testsupport::HttpRequest&) { return testsupport::HttpReply::File(path); });
      f.url = f.server->URL("/pkg.bin");
    }
    return f;
  }();
  return f;
}

// `resumable`: the body goes through the partial kept for a later
// continuation, as with range requests enabled.
void Download(benchmark::State& state, bool resumable) {
  Fixture& f = Get();
  webclient::ClientConfig conf;
  conf.MaxIdleConns = 100;
  conf.MaxIdleConnsPerHost = 10;
  conf.IdleConnTimeoutMinute = 1;
  conf.DialTimeoutSecond = 100;
  conf.DialKeepAliveSecond = 100;
  conf.TLSHandshakeTimeoutSecond = 100;
  conf.ExpectContinueTimeoutSecond = 100;
  conf.ValidateSSLCertificate = true;
  auto svc = downloader::GetDownloader(conf);
  const std::string dest = f.workdir + "/gateway";
  for (auto _ : state) {
    downloader::Config c;
    c.URL = f.url;
    c.FileName = "pkg.bin";
    c.DownloadLocation = dest;
    c.CheckSumType = checksum::SHA256();
    c.CheckSum = f.sha256;
    if (resumable) c.ResumeFolder = dest;
    downloader::Response r = svc->Download(c);
    if (r.Error) {
      state.SkipWithError(r.Error.Text().c_str());
      break;
    }
    state.PauseTiming();
    std::filesystem::remove(dest + "/pkg.bin");
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(std::filesystem::file_size(f.file)));
}

// `digest` is the command that hashes the downloaded copy.
void CurlPipeline(benchmark::State& state, const std::string& digest) {
  Fixture& f = Get();
  const std::string out = f.workdir + "/curl.bin";
  const std::string cmd = "curl -sS -f -o '" + out + "' '" + f.url + "' && " + digest + " '" + out + "' > /dev/null";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("curl pipeline failed");
      break;
    }
    state.PauseTiming();
    std::filesystem::remove(out);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(std::filesystem::file_size(f.file)));
}

void BM_DownloadWithSha256(benchmark::State& state) { Download(state, false); }
void BM_DownloadWithSha256Resumable(benchmark::State& state) { Download(state, true); }
BENCHMARK(BM_DownloadWithSha256)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DownloadWithSha256Resumable)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
// The pipeline named as the peer.
void BM_CurlThenSha256sum(benchmark::State& state) { CurlPipeline(state, "sha256sum"); }
// The same download hashed by the digest code the service uses (OpenSSL),
// which separates transfer cost from digest speed.
void BM_CurlThenOpensslSha256(benchmark::State& state) { CurlPipeline(state, "openssl dgst -sha256"); }

BENCHMARK(BM_CurlThenSha256sum)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CurlThenOpensslSha256)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The machine's two limits: the raw loopback transfer (curl into
// /dev/null, nothing stored or hashed) and OpenSSL's own SHA-256 over the
// file while it sits in the page cache.
void RunCommand(benchmark::State& state, const std::string& cmd) {
  Fixture& f = Get();
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("command failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(std::filesystem::file_size(f.file)));
}
void BM_CurlToDevNull(benchmark::State& state) {
  RunCommand(state, "curl -sS -f -o /dev/null '" + Get().url + "'");
}
void BM_OpensslSha256OfCachedFile(benchmark::State& state) {
  RunCommand(state, "openssl dgst -sha256 '" + Get().file + "' > /dev/null");
}
BENCHMARK(BM_CurlToDevNull)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpensslSha256OfCachedFile)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace fenwary

BENCHMARK_MAIN();
