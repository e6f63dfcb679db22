// Transport-neutral records of the plugin protocol: requests and replies
// exchanged with the agent core, their headers, and the server interfaces.
// The HTTP/1.1 form lives in http.h.
//
// A Request or Response belongs to one thread; its Body is read at most once.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/protocol/stream.h"
#include "common/runtime/error.h"

namespace fenwary::protocol {

using HeaderKey = std::string;

// Header name -> values. Names are stored and looked up exactly as written.
class Headers {
 public:
  using Map = std::unordered_map<HeaderKey, std::vector<std::string>>;

  void SetKeyValue(const HeaderKey& key, std::string value) { m_[key] = {std::move(value)}; }
  void SetKeyValues(const HeaderKey& key, std::vector<std::string> values) { m_[key] = std::move(values); }
  // First value, or "" when absent.
  std::string GetKeyValue(const HeaderKey& key) const;
  // Every value; empty when absent.
  std::vector<std::string> GetKeyValues(const HeaderKey& key) const;
  // Appends one value (parsers keep repeated header lines).
  void AddKeyValue(const HeaderKey& key, std::string value) { m_[key].push_back(std::move(value)); }
  bool Has(const HeaderKey& key) const { return m_.count(key) != 0; }
  void Del(const HeaderKey& key) { m_.erase(key); }

  size_t size() const { return m_.size(); }
  bool empty() const { return m_.empty(); }
  Map::const_iterator begin() const { return m_.begin(); }
  Map::const_iterator end() const { return m_.end(); }
  const Map& map() const { return m_; }

  std::string ToString() const;

 private:
  Map m_;
};

using ResponseStatus = int;
using Parameters = std::unordered_map<std::string, std::vector<std::string>>;

struct Request;
struct Response;
using RequestPtr = std::shared_ptr<Request>;
using ResponsePtr = std::shared_ptr<Response>;

using HandleRoute = std::function<Result<ResponsePtr>(Request&)>;

struct Route {
  std::string Path;  // path template
  HandleRoute Handle;
};

struct Request {
  std::string Path;
  protocol::Headers Headers;
  ReaderPtr Body;  // null when there is no body
  Parameters Params;
  std::shared_ptr<const protocol::Route> Route;  // never set: no routes are registered
  std::unordered_map<std::string, std::string> PathParams;
  std::string TransactionID;

  std::string ToString() const;
};

struct Response {
  protocol::Headers Headers;
  ReaderPtr Body;  // null when there is no body
  ResponseStatus Status = 200;
  std::string TransactionID;

  // Turns this reply into an error reply: status, "Kestrune-Plugin-Error-Code"
  // and "Content-Type" text/plain, and a body holding `cause` in its detailed
  // form followed, when there was a body, by that body in Base64.
  void SetError(ResponseStatus status, const Error& cause);

  std::string ToString() const;
};

// Header names of the protocol.
inline constexpr const char* kHeaderRequestID = "X-Request-Id";
inline constexpr const char* kHeaderContentType = "Content-Type";
inline constexpr const char* kHeaderErrorCode = "Kestrune-Plugin-Error-Code";
inline constexpr const char* kHeaderBrokerPath = "Kestrune-Plugin-Broker-Path";
inline constexpr const char* kHeaderPersistData = "Kestrune-Plugin-Persist-Data";
inline constexpr const char* kHeaderPluginPath = "Kestrune-Plugin-Path";
inline constexpr const char* kHeaderPlatformMessage = "Kestrune-Platform-Message";
inline constexpr const char* kHeaderTaskBody = "Kestrune-Plugin-Task-Body";
inline constexpr const char* kHeaderUserAgent = "User-Agent";

// The end-of-stream error: the peer closed before sending anything.
const Error& ErrEndOfStream();
bool IsEndOfStream(const Error& err);

class Server {
 public:
  virtual ~Server() = default;
  // Reads one request; ErrEndOfStream() when the peer sent nothing.
  virtual Result<RequestPtr> ReceiveRequest() = 0;
  // Writes `response` (its body is consumed).
  virtual Error SendResponse(Response& response) = 0;
  virtual void SetReqRespStream(ReaderPtr reader, WriterPtr writer) = 0;
};

class ServerFactory {
 public:
  virtual ~ServerFactory() = default;
  virtual std::shared_ptr<Server> GetServer(ReaderPtr reader, WriterPtr writer) = 0;
};

}  // namespace fenwary::protocol
