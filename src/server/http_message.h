// Request and reply records of the package HTTP server, free of any network
// library so that handlers (and their tests) see plain values.
//
// A handler receives the parsed `Request` and fills a `ResponseWriter`: the
// status, the headers, and either a text body or an open file. The server
// writes the reply after the handler has returned. Both objects belong to
// one request and are used by one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/runtime/header_fields.h"
#include "common/runtime/text.h"

namespace fenwary::env {
class ReadableFile;
}

namespace fenwary::server {

// Header fields in arrival (or insertion) order; names compare without
// regard to case and keep the spelling they were given.
using Header = text::HeaderFields;

using text::EqualFold;

struct Request {
  std::string Method;
  std::string Target;    // request-target as received
  std::string Path;      // percent-decoded path of the target
  std::string RawQuery;  // text after "?", still encoded
  Header Headers;
  std::string RemoteAddr;  // peer "host:port" ("[v6]:port" for IPv6)

  // Host part of RemoteAddr, without brackets.
  std::string RemoteIP() const;
};

// A file to send as the reply body. Owns `fd` (closed on destruction) and
// sends `size` bytes from `offset`; a file that offers no descriptor is
// read through `reader` instead.
class FileBody {
 public:
  FileBody() = default;
  FileBody(int fd, int64_t size, int64_t offset = 0) : fd_(fd), size_(size), offset_(offset) {}
  FileBody(std::shared_ptr<env::ReadableFile> reader, int64_t size, int64_t offset = 0)
      : size_(size), offset_(offset), reader_(std::move(reader)) {}
  FileBody(FileBody&& o) noexcept
      : fd_(std::exchange(o.fd_, -1)),
        size_(o.size_),
        offset_(o.offset_),
        reader_(std::move(o.reader_)),
        pin_(std::move(o.pin_)) {}
  FileBody& operator=(FileBody&& o) noexcept;
  FileBody(const FileBody&) = delete;
  FileBody& operator=(const FileBody&) = delete;
  ~FileBody();

  int fd() const { return fd_; }
  // Gives up ownership of the descriptor.
  int release() { return std::exchange(fd_, -1); }
  int64_t size() const { return size_; }
  int64_t offset() const { return offset_; }
  env::ReadableFile* reader() const { return reader_.get(); }
  // Held as long as the body: marks the file as being served.
  void Pin(std::shared_ptr<void> pin) { pin_ = std::move(pin); }
  explicit operator bool() const { return fd_ >= 0 || reader_ != nullptr; }

 private:
  int fd_ = -1;
  int64_t size_ = 0;
  int64_t offset_ = 0;
  std::shared_ptr<env::ReadableFile> reader_;
  std::shared_ptr<void> pin_;
};

class ResponseWriter;

// A reply the handler finishes later, from another thread. The request and
// the writer stay valid until Finish, which hands the reply to the server;
// the handler that deferred must not touch them once it has returned.
// Dropping the object without Finish closes the connection unanswered.
class DeferredReply {
 public:
  virtual ~DeferredReply() = default;
  virtual ResponseWriter& Writer() = 0;
  virtual const Request& Req() = 0;
  virtual void Finish() = 0;
};
using DeferredReplyPtr = std::shared_ptr<DeferredReply>;

class ResponseWriter {
 public:
  // Takes the reply out of the handler's hands (see DeferredReply). Null
  // when the server cannot wait for it: the handler then answers at once.
  DeferredReplyPtr Defer() {
    if (!deferrer_) return nullptr;
    DeferredReplyPtr d = deferrer_();
    deferred_ = d != nullptr;
    return d;
  }
  bool Deferred() const { return deferred_; }
  // Set by the server before the first handler runs; kept by Reset.
  void SetDeferrer(std::function<DeferredReplyPtr()> f) { deferrer_ = std::move(f); }

  Header& Headers() { return headers_; }
  const Header& Headers() const { return headers_; }

  // Sets the status; only the first call counts.
  void WriteHeader(int status);
  // Appends to the text body (status 200 unless set before).
  void Write(std::string_view data);
  // The same for text that `fill(std::string& body)` appends in place.
  template <typename Fill>
  void WriteWith(Fill&& fill) {
    WriteHeader(200);
    fill(body_);
  }
  // Makes `file` the body (status 200 unless set before); the caller has set
  // "Content-Length" to its size.
  void SendFile(FileBody file);

  // Ready for the next request on the connection: empty, storage and the
  // deferrer kept.
  void Reset();

  int Status() const { return status_ == 0 ? 200 : status_; }
  bool WroteHeader() const { return status_ != 0; }
  const std::string& Body() const { return body_; }
  FileBody& File() { return file_; }
  bool HasFile() const { return static_cast<bool>(file_); }

 private:
  Header headers_;
  int status_ = 0;
  std::string body_;
  FileBody file_;
  std::function<DeferredReplyPtr()> deferrer_;
  bool deferred_ = false;
};

using Handler = std::function<void(ResponseWriter&, const Request&)>;

using text::StatusText;

// The standard redirect reply: "Location" = `url`, and unless the handler
// already chose a content type, an HTML body for GET that links to it.
void Redirect(ResponseWriter& w, const Request& r, std::string_view url, int code);

// Percent-encodes what may not stand in a URL path ("/" stays).
std::string EscapePath(std::string_view path);
// The same in place: a path that needs no escape is left as it is, uncopied.
void EscapePathInPlace(std::string& path);
// Decodes %XX escapes; false on a malformed escape.
bool UnescapePath(std::string_view in, std::string& out);
// Splits a request-target into decoded path and raw query; false when the
// target cannot be used.
bool ParseTarget(std::string_view target, std::string& path, std::string& rawQuery);

}  // namespace fenwary::server
