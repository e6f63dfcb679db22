// Copying a response body into a file while its digest is computed.
//
// The receiving thread reads the body into large blocks and writes each one
// once it is full; a second thread digests the same blocks in body order as
// their bytes arrive. The file is never read back, writes are large, and
// neither thread waits for the other while a block is free. At most
// kBodyBlocks blocks of kBodyBlockBytes are held per copy; a body known to
// fit in one block is copied on the caller's thread alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "common/checksum/checksum.h"
#include "common/runtime/error.h"
#include "common/webclient/http.h"

namespace fenwary::downloader {

inline constexpr size_t kBodyBlockBytes = 1 << 20;
inline constexpr size_t kBodyBlocks = 4;

struct BodyCopy {
  // Appends bytes to the file: all of them, or an error.
  std::function<Error(std::string_view)> write;
  // Fed every byte of the body in order; dropped (reset) when it fails.
  // May be null.
  std::unique_ptr<checksum::Hasher> hasher;
  // Feeds the hasher what the file held before this body (a body that
  // continues an earlier one), ahead of the body's own bytes; an error
  // drops the hasher. May be empty.
  std::function<Error(checksum::Hasher&)> hashFirst;
  // What arrives is worth keeping even when the body is cut short (it can
  // be continued later): bytes that stop arriving for a moment are written
  // without waiting for a full block, and what was received is written
  // before a read error is reported.
  bool keepReceived = false;
  // The body's announced length, -1 when unknown.
  int64_t expectedBytes = -1;

  // Out: body bytes received, and whether the error came from `write`.
  int64_t copied = 0;
  bool writeFailed = false;
};

// Reads `body` to its end into `copy.write`, feeding `copy.hasher`.
Error CopyBody(webclient::BodyReader& body, BodyCopy& copy);

}  // namespace fenwary::downloader
