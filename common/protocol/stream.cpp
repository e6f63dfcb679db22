/*
 * Implements the in-memory reader, the block-buffered reader and writer, the adapters over a
 * local-socket connection, and whole-stream reads. BufferedReader serves bytes from its block
 * before it reads the source again. BufferedWriter holds bytes until its block fills or Flush is
 * called, and it remembers the first failure of its destination.
 */
#include "common/protocol/stream.h"

#include <algorithm>
#include <cstring>

namespace fenwary::protocol {

Result<size_t> BytesReader::Read(char* buf, size_t n) {
  // off_ never passes the end, so once every byte has been read k is 0 and the read reports end of
  // stream.
  size_t k = std::min(n, bytes_.size() - off_);
  std::memcpy(buf, bytes_.data() + off_, k);
  off_ += k;
  return k;
}

ReaderPtr NewBytesReader(std::string bytes) { return std::make_shared<BytesReader>(std::move(bytes)); }

BufferedReader::BufferedReader(ReaderPtr src, size_t size)
    : src_(std::move(src)), buf_(size == 0 ? 1 : size, '\0') {}

Result<size_t> BufferedReader::Read(char* buf, size_t n) {
  // A zero-byte request returns 0 without reading the source, and a caller cannot tell that result
  // from end of stream.
  if (n == 0) return size_t{0};
  if (start_ == end_) {
    // Large reads bypass the buffer, as nothing would be gained by copying.
    if (n >= buf_.size()) return src_->Read(buf, n);
    // With a 4096-byte block, a 10-byte read on an empty block fetches up to 4096 bytes and
    // returns 10, and later reads take the rest from the block. A 5000-byte read on an empty block
    // goes straight to the source.
    auto r = src_->Read(buf_.data(), buf_.size());
    if (!r.ok()) return r.error();
    start_ = 0;
    end_ = *r;
    // An end of the source leaves the block empty, so the next read asks the source again.
    if (end_ == 0) return size_t{0};
  }
  size_t k = std::min(n, end_ - start_);
  std::memcpy(buf, buf_.data() + start_, k);
  start_ += k;
  return k;
}

ReaderPtr NewBufferedReader(const ReaderPtr& r, size_t size) {
  // Reusing a buffer that is already large enough keeps its buffered bytes in one place instead of
  // stacking a second block over them.
  if (auto* b = dynamic_cast<BufferedReader*>(r.get()); b != nullptr && b->Size() >= size) return r;
  return std::make_shared<BufferedReader>(r, size);
}

Error BufferedWriter::Write(std::string_view bytes) {
  // After a failure of the destination, every later write returns that same error and passes
  // nothing on.
  if (err_) return err_;
  // With size_ 4096, writing 10000 bytes passes on two full blocks and keeps the last 1808 bytes
  // until the block fills again or Flush is called.
  while (!bytes.empty()) {
    size_t room = size_ - buf_.size();
    size_t k = std::min(room, bytes.size());
    buf_.append(bytes.substr(0, k));
    bytes.remove_prefix(k);
    if (buf_.size() == size_) {
      if (auto err = Flush()) return err;
    }
  }
  return {};
}

Error BufferedWriter::Flush() {
  if (err_) return err_;
  if (buf_.empty()) return {};
  err_ = dst_.Write(buf_);
  // The block is emptied whether the write succeeded or not, so the bytes of a failed write are
  // not sent again.
  buf_.clear();
  return err_;
}

namespace {

// Both adapters only forward calls to the connection, and each holds its own copy of the
// connection pointer.
class connReader final : public Reader {
 public:
  explicit connReader(namedpipes::ConnPtr c) : c_(std::move(c)) {}
  Result<size_t> Read(char* buf, size_t n) override { return c_->Read(buf, n); }

 private:
  namedpipes::ConnPtr c_;
};

class connWriter final : public Writer {
 public:
  explicit connWriter(namedpipes::ConnPtr c) : c_(std::move(c)) {}
  Error Write(std::string_view bytes) override { return c_->Write(bytes); }

 private:
  namedpipes::ConnPtr c_;
};

}  // namespace

ReaderPtr ConnReader(namedpipes::ConnPtr conn) { return std::make_shared<connReader>(std::move(conn)); }
WriterPtr ConnWriter(namedpipes::ConnPtr conn) { return std::make_shared<connWriter>(std::move(conn)); }

Result<std::string> ReadAllLimited(Reader& r, size_t limit) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = r.Read(buf, sizeof buf);
    if (!n.ok()) return Result<std::string>(std::move(out), n.error());
    if (*n == 0) return out;
    // The limit is checked before the chunk is appended, so at most `limit` bytes are kept. With a
    // limit of 1<<20, a chunk that would take the total past it is dropped, and the bytes before
    // it come back with the error.
    if (out.size() + *n > limit) return Result<std::string>(std::move(out), Error::New("body too large"));
    out.append(buf, *n);
  }
}

// The largest size_t is passed as the limit, so the size check does not trip.
Result<std::string> ReadAll(Reader& r) { return ReadAllLimited(r, static_cast<size_t>(-1)); }

}  // namespace fenwary::protocol
