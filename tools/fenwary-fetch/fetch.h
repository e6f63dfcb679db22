// fenwary-fetch: fetch one package through the gateway.
//
// Asks the gateway's "/download/" with the package's URL and checksum and
// polls with backoff while the gateway downloads it, follows the redirect to
// "/file/...", writes FILE.part (resuming one left by an earlier run when
// the gateway answers the Range request with 206), hashes the bytes as they
// are written, and renames FILE.part to FILE once the digest matches. With
// `directFallback`, an unreachable gateway makes it fetch the URL itself,
// with the same checks; with `fallbackOnServerError` also a gateway that
// answers 5xx, with `fallbackOnBlacklisted` one that has blacklisted the
// package (its answer does not say why: fetched directly, the cause shows).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "common/checksum/checksum.h"
#include "tools/fenwary-fetch/feedback.h"

namespace fenwary::fetch {

// The process exit statuses; the numbers are part of the tool's interface.
enum class ExitStatus : int {
  kDone = 0,              // file written and verified
  kFailed = 1,            // usage, local file, cut transfer, unexpected reply
  kBlacklisted = 2,       // the gateway answered 422
  kChecksumMismatch = 3,  // the bytes received do not match the checksum
  kRefused = 4,           // the gateway refused the request (400, 412)
  kGatewayError = 5,      // the gateway failed (500 and other replies)
  kTimedOut = 6,          // the gateway did not have the package in time
  kUnreachable = 7,       // no connection to the gateway
  kInterrupted = 130,
};

struct Options {
  std::string gateway;  // "http://host:port", no trailing "/"
  std::string url;
  std::string output;
  checksum::Type type = checksum::NONE();
  std::string checksum;  // lower-case hex; empty for NONE
  std::string endpointId;
  std::string hostName;
  bool force = false;
  bool directFallback = false;
  bool fallbackOnServerError = false;
  bool fallbackOnBlacklisted = false;
  // Where the bytes go until they are verified; empty: OUTPUT.part. The
  // same as `output` writes in place (a mismatch then leaves no file).
  std::string partFile;
  std::chrono::milliseconds timeout = std::chrono::hours(1);  // waiting for the gateway
  int64_t limitRate = 0;                                      // bytes per second; 0: none
  // Pacing of the polls and of a transfer that stops moving.
  std::chrono::milliseconds pollFirst{500};
  std::chrono::milliseconds pollMax{5000};
  std::chrono::seconds stallLimit{60};
};

struct Outcome {
  Outcome() = default;
  Outcome(ExitStatus s, std::string m) : status(s), message(std::move(m)) {}

  ExitStatus status = ExitStatus::kDone;
  std::string message;  // why, for every status but kDone
  // The file's size and the digest of the bytes received, for kDone (digest
  // empty when nothing was verified) and kChecksumMismatch.
  int64_t size = 0;
  std::string digest;
  int httpStatus = 0;  // the gateway's answer behind a failure, when there was one
};

// Delays between polls: `first`, doubled up to `max`, each with up to a
// quarter of itself added at random so many clients do not poll in step.
class Backoff {
 public:
  // `uniform` returns a number in [0, 1).
  Backoff(std::chrono::milliseconds first, std::chrono::milliseconds max, std::function<double()> uniform);
  std::chrono::milliseconds Next();

 private:
  const std::chrono::milliseconds max_;
  std::chrono::milliseconds base_;
  const std::function<double()> uniform_;
};

// Runs the whole fetch. `interrupted` (may be null) is checked while waiting
// and transferring; a set flag ends the run with kInterrupted and keeps
// FILE.part for the next run.
Outcome Fetch(const Options& options, FetchEvents& events, const std::atomic<bool>* interrupted);

}  // namespace fenwary::fetch
