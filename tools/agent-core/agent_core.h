// The agent core's side of the three local sockets, as a small library for
// the agent-core tool and for end-to-end tests.
//
// CoreListener listens on the plugin-to-agent socket (error reports: one
// request per connection, answered with 200) and on the logger socket (text
// lines, never answered). Callbacks run on the listener's own threads, one
// thread per connection; they must be thread-safe. Stop (or the destructor)
// closes everything and joins every thread.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/namedpipes/namedpipes.h"
#include "common/runtime/error.h"
#include "common/runtime/thread_annotations.h"

namespace fenwary::agentcore {

// One HTTP/1.1 message as read from a socket.
struct HttpMessage {
  std::string startLine;                     // "POST /errors HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> headers;  // as written
  std::string body;
  std::string raw;  // every byte read
  // First value of a header, name compared without regard to letter case.
  std::string Header(std::string_view name) const;
};

// Reads one request or reply: head up to the empty line, then a body of
// "Content-Length" bytes, or (when `untilClose`) everything until the peer
// closes. Fails past `deadline`.
Result<HttpMessage> ReadMessage(namedpipes::Conn& conn, bool untilClose,
                                std::chrono::steady_clock::time_point deadline);

class CoreListener {
 public:
  struct Callbacks {
    std::function<void(const HttpMessage&)> onReport;
    std::function<void(const std::string&)> onLogLine;  // without the line feed
    std::function<void(const std::string&)> onError;    // listener trouble, for display
  };

  // Either path may be empty: that socket is then not listened on.
  static Result<std::unique_ptr<CoreListener>> Start(const std::string& pluginToAgentPath,
                                                     const std::string& loggerPath, Callbacks cb);
  ~CoreListener();
  void Stop();

 private:
  CoreListener() = default;
  void AcceptLoop(namedpipes::ListenerPtr l, bool reports);
  void ServeReport(const namedpipes::ConnPtr& c);
  void ServeLog(const namedpipes::ConnPtr& c);
  void Spawn(std::function<void()> fn);

  Callbacks cb_;
  Mutex mu_;
  bool stopped_ GUARDED_BY(mu_) = false;
  std::vector<namedpipes::ListenerPtr> listeners_ GUARDED_BY(mu_);
  std::vector<namedpipes::ConnPtr> conns_ GUARDED_BY(mu_);
  std::vector<std::thread> threads_ GUARDED_BY(mu_);
};

// Sends one command (POST `path`, empty Host, no body) on `socket` and
// returns the raw reply (empty when the plug-in closed without answering).
Result<std::string> SendCommand(const std::string& socket, const std::string& path,
                                std::chrono::milliseconds timeout);

// The command request as the agent core writes it.
std::string CommandRequest(const std::string& path);

// True when `path` can be a request target: begins with "/", no blanks or
// control characters.
bool ValidRequestTarget(std::string_view path);

}  // namespace fenwary::agentcore
