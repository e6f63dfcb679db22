// Path router: exact patterns, and subtree patterns ending in "/" that match
// every path below them; the longest matching pattern wins.
//
// Before matching, a path that is not in clean form is answered with a 301
// to its clean form, and a path that names a subtree without its trailing
// slash with a 301 to the slashed path (the query travels along). Built
// once, then read-only: safe from any number of threads.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/server/http_message.h"

namespace fenwary::server {

// The clean form of a request path: rooted, no repeated slashes, no "." or
// ".." segments; a trailing slash is kept.
std::string CleanPath(std::string_view p);

class Router {
 public:
  void Handle(std::string pattern, Handler h);
  void ServeHTTP(ResponseWriter& w, const Request& r) const;

 private:
  // Handler for a clean path, or nullptr.
  const Handler* match(std::string_view path) const;
  bool exact(std::string_view path) const;
  // True when `path` + "/" is a pattern.
  bool exactBelow(std::string_view path) const;

  std::vector<std::pair<std::string, Handler>> routes_;
};

}  // namespace fenwary::server
