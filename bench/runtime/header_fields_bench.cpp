// The header fields of one request and its reply on a kept-alive
// connection: the request's fields added and looked up, the reply's set and
// written out, the containers then emptied for the next message. Against a
// std::vector of std::string pairs, cleared the same way, as the peer.
//
//   build/bench/runtime/header_fields_bench
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/runtime/header_fields.h"
#include "common/runtime/text.h"

namespace fenwary {
namespace {

const std::pair<const char*, const char*> kRequest[] = {
    {"Host", "gateway.example.net:8080"},
    {"User-Agent", "package-agent/7.4.1 (build 20231104)"},
    {"Accept", "*/*"},
    {"endpointID", "8f14e45f-ceea-467f-a0e6-5a3c3c9b7d21"},
    {"hostName", "workstation-0042"},
    {"url", "https://updates.example.com/packages/stable/x86_64/package-manager-7.4.1-20231104.pkg"},
    {"checksumType", "SHA256"},
    {"checksumValue", "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"},
};
const std::pair<const char*, const char*> kReply[] = {
    {"Access-Control-Allow-Origin", "*"},
    {"EndpointId", "8f14e45f-ceea-467f-a0e6-5a3c3c9b7d21"},
    {"X-Rate-Limit-Limit", "50.00"},
    {"X-Rate-Limit-Duration", "1"},
    {"X-Rate-Limit-Request-Forwarded-For", ""},
    {"X-Rate-Limit-Request-Remote-Addr", "10.20.30.40:51234"},
    {"Location", "/file/Users/shared/gateway/download/SHA256/9f86d081884c7d659a2feaa0c55ad015/package.pkg"},
    {"Content-Type", "text/html; charset=utf-8"},
};
const char* kLookups[] = {"endpointID", "url", "X-Forwarded-For", "Expect", "checksumValue"};

// The peer: what the server kept before, a vector of owned pairs.
struct PairFields {
  std::vector<std::pair<std::string, std::string>> f;
  void Add(std::string_view n, std::string_view v) { f.emplace_back(std::string(n), std::string(v)); }
  void Set(std::string_view n, std::string_view v) {
    std::erase_if(f, [&](const auto& p) { return text::EqualFold(p.first, n); });
    Add(n, v);
  }
  std::string Get(std::string_view n) const {
    for (const auto& p : f) {
      if (text::EqualFold(p.first, n)) return p.second;
    }
    return {};
  }
  void clear() { f.clear(); }
  auto begin() const { return f.begin(); }
  auto end() const { return f.end(); }
};

template <class Fields>
void OneExchange(Fields& req, Fields& resp, std::string& wire) {
  req.clear();
  resp.clear();
  for (const auto& [n, v] : kRequest) req.Add(n, v);
  size_t found = 0;
  for (const char* n : kLookups) found += req.Get(n).size();
  for (const auto& [n, v] : kReply) resp.Set(n, v);
  wire.clear();
  for (const auto& [n, v] : resp) {
    wire += n;
    wire += ": ";
    wire += v;
    wire += "\r\n";
  }
  benchmark::DoNotOptimize(found);
  benchmark::DoNotOptimize(wire.data());
}

void BM_HeaderFields(benchmark::State& state) {
  text::HeaderFields req, resp;
  std::string wire;
  for (auto _ : state) OneExchange(req, resp, wire);
}
BENCHMARK(BM_HeaderFields);

void BM_PeerVectorOfStringPairs(benchmark::State& state) {
  PairFields req, resp;
  std::string wire;
  for (auto _ : state) OneExchange(req, resp, wire);
}
BENCHMARK(BM_PeerVectorOfStringPairs);

}  // namespace
}  // namespace fenwary

BENCHMARK_MAIN();
