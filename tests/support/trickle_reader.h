// A protocol reader that hands out its bytes a few at a time, as a slow peer
// would: shared by the protocol tests and the agent-request fuzz target.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>

#include "common/protocol/stream.h"

namespace fenwary::testsupport {

class TrickleReader final : public protocol::Reader {
 public:
  // `step` (at least 1) bytes at most per read.
  TrickleReader(std::string bytes, size_t step) : bytes_(std::move(bytes)), step_(step) {}
  Result<size_t> Read(char* buf, size_t n) override {
    size_t k = std::min({n, step_, bytes_.size() - off_});
    std::memcpy(buf, bytes_.data() + off_, k);
    off_ += k;
    return k;
  }

 private:
  std::string bytes_;
  size_t step_;
  size_t off_ = 0;
};

}  // namespace fenwary::testsupport
