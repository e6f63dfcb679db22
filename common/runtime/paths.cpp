#include "common/runtime/paths.h"

#include <unistd.h>

#include <algorithm>
#include <vector>

namespace fenwary::paths {

namespace {

// True when Clean would return `p` unchanged: no empty, "." or ".."
// element and no trailing "/" (except "/" itself). A relative path may
// begin with ".." elements; those are left to the full pass.
bool AlreadyClean(std::string_view p) {
  if (p.empty()) return false;
  if (p == "/") return true;
  size_t i = p[0] == '/' ? 1 : 0;
  for (;;) {
    const size_t j = std::min(p.find('/', i), p.size());
    const std::string_view seg = p.substr(i, j - i);
    if (seg.empty() || seg == "." || seg == "..") return false;
    if (j == p.size()) return true;
    i = j + 1;
  }
}

}  // namespace

std::string Clean(std::string_view p) {
  if (AlreadyClean(p)) return std::string(p);
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
      }
      continue;
    }
    parts.push_back(seg);
  }
  std::string out;
  if (rooted) out += '/';
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

std::string Join(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return Clean(b);
  if (b.empty()) return Clean(a);
  std::string s(a);
  s += '/';
  s += b;
  return Clean(s);
}

std::string Join(std::string_view a, std::string_view b, std::string_view c) {
  std::string ab = Join(a, b);
  return Join(ab, c);
}

std::string Abs(std::string_view p) {
  if (!p.empty() && p[0] == '/') return Clean(p);
  char buf[4096];
  if (getcwd(buf, sizeof buf) == nullptr) return Clean(p);
  return Join(buf, p);
}

std::string Base(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  size_t k = p.rfind('/');
  if (k != std::string_view::npos) p = p.substr(k + 1);
  return std::string(p);
}

std::string Dir(std::string_view p) {
  size_t k = p.rfind('/');
  if (k == std::string_view::npos) return ".";
  return Clean(p.substr(0, k + 1));
}

bool IsWithin(std::string_view dir, std::string_view p) {
  std::string d = Abs(dir);
  std::string x = Abs(p);
  if (x == d) return true;
  if (d == "/") return !x.empty() && x[0] == '/';
  return x.size() > d.size() && x.compare(0, d.size(), d) == 0 && x[d.size()] == '/';
}

bool IsPlainComponent(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (unsigned char c : name) {
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

}  // namespace fenwary::paths
