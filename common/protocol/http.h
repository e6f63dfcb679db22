// The HTTP/1.1 form of the plugin protocol.
//
// Server side (agent-to-plugin socket): serverHTTP reads one request and
// writes one reply that ends where the connection ends ("Connection: close",
// headers sorted by name, no length, no chunking).
// Client side (plugin-to-agent socket): clientHTTP writes one POST request
// with a known length and reads one reply (body by length, chunking or the
// end of the stream).
//
// One object per connection, used by one thread; the factory has no state.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/protocol/protocol.h"
#include "common/runtime/text.h"

namespace fenwary::protocol::http {

// Largest request body accepted from the agent core.
inline constexpr size_t kMaxRequestBody = 1 << 20;
// Largest reply body read from the agent core.
inline constexpr size_t kMaxResponseBody = 8 << 20;
// Block size of the buffered readers.
inline constexpr size_t kReadBufferSize = 4096;

class serverHTTP final : public Server {
 public:
  serverHTTP(ReaderPtr reader, WriterPtr writer) : reqStream(std::move(reader)), resStream(std::move(writer)) {}

  // One request: ErrEndOfStream() when the peer closed before sending a byte,
  // any other failure (malformed, too large, read error) as an error.
  Result<RequestPtr> ReceiveRequest() override;
  Error SendResponse(Response& response) override;
  void SetReqRespStream(ReaderPtr reader, WriterPtr writer) override {
    reqStream = std::move(reader);
    resStream = std::move(writer);
  }

 private:
  ReaderPtr reqStream;
  WriterPtr resStream;
};

class ServerHTTPFactory final : public ServerFactory {
 public:
  std::shared_ptr<Server> GetServer(ReaderPtr reader, WriterPtr writer) override {
    return std::make_shared<serverHTTP>(std::move(reader), std::move(writer));
  }
};

// A request ready to be written.
struct HTTPRequest {
  std::string Method;
  std::string Target;
  std::string Host;
  protocol::Headers Header;
  std::string Body;
};

class clientHTTP {
 public:
  clientHTTP(WriterPtr writer, ReaderPtr reader) : reqStream(std::move(writer)), resStream(std::move(reader)) {}

  // POST to request.Path, which must be an origin-form target ("/..."
  // without blanks or control characters). Reads the request's body.
  static Result<HTTPRequest> CreateHTTPRequest(Request& request);
  // The request's wire form.
  static std::string Serialize(const HTTPRequest& req);
  Error SendRequest(Request& request);
  // Reads the reply from the reply stream.
  Result<ResponsePtr> ReceiveResponse();

 private:
  WriterPtr reqStream;
  ReaderPtr resStream;
};

// Reads one reply. When its body cannot be read completely, the reply read so
// far comes back together with the error.
Result<ResponsePtr> responseDeserializeRaw(const ReaderPtr& reader);

// True for a request target in origin form: "/" then visible ASCII only.
bool IsOriginForm(std::string_view target);

using text::CanonicalHeaderKey;

}  // namespace fenwary::protocol::http
