#include "common/runtime/paths.h"

#include <unistd.h>

#include <cstdint>
#include <initializer_list>

#include "common/runtime/byte_words.h"


namespace fenwary::paths {

namespace {

// The end of the element that begins at `i` (the next "/" or the end).
size_t elementEnd(std::string_view p, size_t i) {
  const size_t e = p.find('/', i);
  return e == std::string_view::npos ? p.size() : e;
}

// Whether p[i, e) is "." or "..".
bool isDots(std::string_view p, size_t i, size_t e) {
  return p[i] == '.' && (e - i == 1 || (e - i == 2 && p[i + 1] == '.'));
}

}  // namespace

// One pass over the elements. A kept element is copied together with the
// elements after it that cleaning keeps as they stand (each after a single
// "/", neither "." nor ".."), so a path that is clean or nearly so costs a
// search per element and a copy per run; ".." takes back the last element
// written.
std::string Clean(std::string_view p) {
  if (p.empty()) return ".";
  const size_t n = p.size();
  const bool rooted = p[0] == '/';
  std::string out;
  out.reserve(n);
  size_t r = 0;
  // Where ".." may back up to: after the root, or after leading ".." elements.
  size_t floor = 0;
  if (rooted) {
    out += '/';
    r = 1;
    floor = 1;
  }
  while (r < n) {
    if (p[r] == '/') {
      ++r;
      continue;
    }
    size_t e = elementEnd(p, r);
    if (e - r == 1 && p[r] == '.') {
      r = e;
    } else if (e - r == 2 && p[r] == '.' && p[r + 1] == '.') {
      if (out.size() > floor) {
        size_t w = out.size() - 1;
        while (w > floor && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out += '/';
        out += "..";
        floor = out.size();
      }
      r = e;
    } else {
      // An element after others takes the "/" before it along (every
      // element but the first of `p` follows a "/").
      const size_t from = out.size() > (rooted ? 1u : 0u) ? r - 1 : r;
      while (e + 1 < n && p[e + 1] != '/') {
        const size_t next = elementEnd(p, e + 1);
        if (isDots(p, e + 1, next)) break;
        e = next;
      }
      out.append(p.data() + from, e - from);
      r = e;
    }
  }
  if (out.empty()) return ".";
  return out;
}

bool IsClean(std::string_view p) {
  const size_t n = p.size();
  if (n == 0) return false;
  if (p.back() == '/') return n == 1;
  const bool rooted = p[0] == '/';
  // ".." stays only at the head of a relative path.
  bool onlyDotDots = !rooted;
  size_t i = rooted ? 1 : 0;
  for (;;) {
    size_t e = p.find('/', i);
    if (e == std::string_view::npos) e = n;
    const size_t len = e - i;
    if (len == 0) return false;
    if (p[i] == '.' && len == 1) return n == 1;
    if (p[i] == '.' && len == 2 && p[i + 1] == '.') {
      if (!onlyDotDots) return false;
    } else {
      onlyDotDots = false;
    }
    if (e == n) return true;
    i = e + 1;
  }
}

namespace {

// The non-empty elements joined with "/", cleaned only when not clean yet
// (cleaning once at the end gives what joining two at a time gives).
std::string joinAll(std::initializer_list<std::string_view> elems) {
  size_t size = 0;
  for (std::string_view e : elems) size += e.size() + 1;
  std::string s;
  s.reserve(size);
  for (std::string_view e : elems) {
    if (e.empty()) continue;
    if (!s.empty()) s += '/';
    s += e;
  }
  if (s.empty() || IsClean(s)) return s;
  return Clean(s);
}

}  // namespace

std::string Join(std::string_view a, std::string_view b) { return joinAll({a, b}); }

std::string Join(std::string_view a, std::string_view b, std::string_view c) { return joinAll({a, b, c}); }

std::string Join(std::string_view a, std::string_view b, std::string_view c, std::string_view d) {
  return joinAll({a, b, c, d});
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
  // Eight bytes at a time first.
  using namespace bytewords;
  size_t i = 0;
  for (; i + 8 <= name.size(); i += 8) {
    const uint64_t x = Load(name.data() + i);
    const uint64_t bad = BytesBelow(x, 0x20) | BytesEqual(x, 0x7f) | BytesEqual(x, '/') | BytesEqual(x, '\\');
    if (bad != 0) return false;
  }
  for (; i < name.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

}  // namespace fenwary::paths
