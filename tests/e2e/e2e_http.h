// End-to-end helpers shared by the package tests: package bytes and their
// digests, one-shot HTTP exchanges with the gateway's package port, and an
// upstream serving named files.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/checksum/checksum.h"
#include "tests/e2e/e2e_fixture.h"
#include "tests/support/http_server.h"

namespace fenwary::e2e {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Bytes that are not all alike, so a wrong offset shows.
std::string Content(size_t n, uint32_t seed);
std::string Digest(const checksum::Type& type, const std::string& text);
inline std::string Sha256(const std::string& text) { return Digest(checksum::SHA256(), text); }
// Occurrences of `needle` in `text`.
size_t Count(const std::string& text, const std::string& needle);

struct Reply {
  int status = 0;  // 0 when nothing answered
  std::string head, body;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string Header(const std::string& name) const;
  std::string Location() const { return Header("location"); }
};

// Sends `request` as it is on a fresh loopback connection and reads the
// reply until the server closes (bounded by `timeout`).
Reply Exchange(int port, const std::string& request, Millis timeout = 30s);
// One request with "Connection: close".
Reply Http(int port, const std::string& method, const std::string& target, const HeaderList& headers = {},
           Millis timeout = 30s);
// "/download/" for `url` as endpoint e1 on host h1; an empty type or sum
// leaves its header out.
Reply AskDownload(int port, const std::string& url, const std::string& sum, const std::string& type = "SHA256",
                  const HeaderList& extra = {});

// A program that ran to its end (status empty when it did not in time).
struct Ran {
  std::optional<int> status;
  std::string out, err;
};
// The program's path from PATH ("" when absent).
std::string Which(const std::string& name);
// Runs a program found on PATH to its end (bounded), in `cwd`.
Ran RunProgram(std::vector<std::string> argv, const std::string& cwd, Millis timeout = 60s);

// An upstream serving named files; GET bodies can be held back after their
// first KiB until released, and any path can be made to fail with a status.
class Upstream {
 public:
  Upstream();
  void Put(const std::string& path, std::string content);
  void Fail(const std::string& path, int status);
  void Heal(const std::string& path);
  void Hold() { held_ = true; }
  void Release() { held_ = false; }

  std::string URL(const std::string& target) const { return srv_.URL(target); }
  size_t Gets(const std::string& path) const { return Count("GET", path); }
  size_t Heads(const std::string& path) const { return Count("HEAD", path); }
  size_t Requests() const { return srv_.RequestCount(); }

 private:
  size_t Count(const std::string& method, const std::string& path) const;
  testsupport::HttpReply Serve(const testsupport::HttpRequest& r);

  mutable std::mutex mu_;
  std::map<std::string, std::string> files_;  // guarded by mu_
  std::map<std::string, int> failing_;        // guarded by mu_
  std::atomic<bool> held_{false};
  testsupport::HttpServer srv_;
};

}  // namespace fenwary::e2e
