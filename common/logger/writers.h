// The small writers the logger is built from: `nopCloser`, the standard
// streams and the discarding sink.
//
// All of them are safe from any thread; the stream writers serialise their
// writes so that a line is never interleaved with another.
#pragma once

#include <memory>

#include "common/logger/log.h"

namespace fenwary::logger {

// Passes writes through; Close does nothing and succeeds, so the logger
// never closes a writer it does not own. A null inner writer drops writes.
class nopCloser final : public Writer {
 public:
  explicit nopCloser(std::shared_ptr<Writer> w) : w_(std::move(w)) {}
  fenwary::Error Write(std::string_view bytes) override {
    return w_ ? w_->Write(bytes) : fenwary::Error();
  }
  fenwary::Error Close() override { return {}; }
  const std::shared_ptr<Writer>& inner() const { return w_; }

 private:
  const std::shared_ptr<Writer> w_;
};

// The process's standard output and standard error (one instance each) and
// a sink that accepts and drops everything.
std::shared_ptr<Writer> StdoutWriter();
std::shared_ptr<Writer> StderrWriter();
std::shared_ptr<Writer> DiscardWriter();

// Writes "<RFC 3339 time> <what>: <error>\n" on standard error; used where a
// failure has no caller to go to.
void ReportInternalError(std::string_view what, const fenwary::Error& err);

}  // namespace fenwary::logger
