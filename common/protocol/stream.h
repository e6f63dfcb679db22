// Byte streams of the plugin protocol: what requests and replies are read
// from and written to, and the bodies they carry.
//
// A Reader or Writer is used by one thread at a time. Read returns 0 at the
// end of the stream.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "common/namedpipes/namedpipes.h"
#include "common/runtime/error.h"

namespace fenwary::protocol {

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to n bytes into buf; 0 means end of stream.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of `bytes` or fails.
  virtual Error Write(std::string_view bytes) = 0;
};

using ReaderPtr = std::shared_ptr<Reader>;
using WriterPtr = std::shared_ptr<Writer>;

// A reader over bytes it owns (the bodies of built replies and requests).
class BytesReader final : public Reader {
 public:
  explicit BytesReader(std::string bytes) : bytes_(std::move(bytes)) {}
  Result<size_t> Read(char* buf, size_t n) override;
  // The bytes not read yet.
  std::string_view Unread() const { return std::string_view(bytes_).substr(off_); }

 private:
  std::string bytes_;
  size_t off_ = 0;
};

ReaderPtr NewBytesReader(std::string bytes);

// Reads its source in blocks of `size` bytes.
class BufferedReader final : public Reader {
 public:
  BufferedReader(ReaderPtr src, size_t size);
  Result<size_t> Read(char* buf, size_t n) override;
  size_t Size() const { return buf_.size(); }

 private:
  ReaderPtr src_;
  std::string buf_;
  size_t start_ = 0, end_ = 0;
};

// `r` itself when it already is a BufferedReader of at least `size` bytes,
// otherwise a new BufferedReader of `size` bytes over it.
ReaderPtr NewBufferedReader(const ReaderPtr& r, size_t size);

// Collects writes in a block of `size` bytes and passes them on when the
// block is full or on Flush.
class BufferedWriter final : public Writer {
 public:
  BufferedWriter(Writer& dst, size_t size) : dst_(dst), size_(size) { buf_.reserve(size); }
  Error Write(std::string_view bytes) override;
  Error Flush();

 private:
  Writer& dst_;
  size_t size_;
  std::string buf_;
  Error err_;  // first failure of dst_; sticky
};

// A writer appending to a string it owns.
class StringWriter final : public Writer {
 public:
  Error Write(std::string_view bytes) override {
    out_.append(bytes);
    return {};
  }
  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
};

// The two directions of a local-socket connection.
ReaderPtr ConnReader(namedpipes::ConnPtr conn);
WriterPtr ConnWriter(namedpipes::ConnPtr conn);

// Reads `r` to its end; on failure the bytes read so far come with the error.
Result<std::string> ReadAll(Reader& r);
// As ReadAll, but fails with "body too large" once more than `limit` bytes arrive.
Result<std::string> ReadAllLimited(Reader& r, size_t limit);

}  // namespace fenwary::protocol
