/*
 * Routes are kept in registration order and scanned linearly. ServeHTTP cleans the path, redirects
 * when needed, then calls the longest match or writes a plain-text 404.
 */
#include "src/server/router.h"

#include "common/runtime/paths.h"

namespace fenwary::server {

std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string rooted;
  if (p[0] != '/') {
    rooted = "/";
    rooted += p;
    p = rooted;
  }
  std::string np = paths::Clean(p);
  // A trailing slash on the input is restored unless the result is the root itself, so "/a/b/"
  // stays distinct from "/a/b".
  if (p.back() == '/' && np != "/") np += '/';
  return np;
}

void Router::Handle(std::string pattern, Handler h) {
  routes_.emplace_back(std::move(pattern), std::move(h));
}

bool Router::exact(std::string_view path) const {
  for (const auto& [pattern, h] : routes_) {
    if (pattern == path) return true;
  }
  return false;
}

bool Router::exactBelow(std::string_view path) const {
  for (const auto& [pattern, h] : routes_) {
    if (pattern.size() == path.size() + 1 && pattern.back() == '/' && pattern.starts_with(path)) {
      return true;
    }
  }
  return false;
}

const Handler* Router::match(std::string_view path) const {
  const Handler* best = nullptr;
  size_t bestLen = 0;
  for (const auto& [pattern, h] : routes_) {
    const bool subtree = !pattern.empty() && pattern.back() == '/';
    const bool hit = subtree ? path.starts_with(pattern) : path == pattern;
    // A longer pattern beats a shorter one, and on equal length the first registered wins. For
    // "/download/x", "/download/" (10 bytes) beats "/" (1 byte).
    if (hit && (best == nullptr || pattern.size() > bestLen)) {
      best = &h;
      bestLen = pattern.size();
    }
  }
  return best;
}

void Router::ServeHTTP(ResponseWriter& w, const Request& r) const {
  const std::string clean = CleanPath(r.Path);
  std::string target;
  if (clean != r.Path) {
    target = clean;
  } else if (!clean.ends_with('/') && !exact(clean) && exactBelow(clean)) {
    target = clean + "/";
  }
  if (!target.empty()) {
    std::string location = EscapePath(target);
    if (!r.RawQuery.empty()) location += "?" + r.RawQuery;
    Redirect(w, r, location, 301);
    return;
  }
  if (const Handler* h = match(clean)) {
    (*h)(w, r);
    return;
  }
  w.Headers().Set("Content-Type", "text/plain; charset=utf-8");
  w.Headers().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(404);
  w.Write("404 page not found\n");
}

}  // namespace fenwary::server
