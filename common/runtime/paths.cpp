#include "common/runtime/paths.h"

#include <unistd.h>

#include <cstdint>

#include "common/runtime/byte_words.h"


namespace fenwary::paths {

// One pass, writing each kept element once: an element is copied whole,
// and ".." takes back the last element written.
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
  auto endsAt = [&](size_t i) { return i == n || p[i] == '/'; };
  while (r < n) {
    if (p[r] == '/') {
      ++r;
    } else if (p[r] == '.' && endsAt(r + 1)) {
      ++r;
    } else if (p[r] == '.' && p[r + 1] == '.' && endsAt(r + 2)) {
      r += 2;
      if (out.size() > floor) {
        size_t w = out.size() - 1;
        while (w > floor && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out += '/';
        out += "..";
        floor = out.size();
      }
    } else {
      if (out.size() > (rooted ? 1u : 0u)) out += '/';
      size_t e = p.find('/', r);
      if (e == std::string_view::npos) e = n;
      out.append(p.data() + r, e - r);
      r = e;
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string Join(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return Clean(b);
  if (b.empty()) return Clean(a);
  std::string s;
  s.reserve(a.size() + 1 + b.size());
  s.append(a).append(1, '/').append(b);
  return Clean(s);
}

std::string Join(std::string_view a, std::string_view b, std::string_view c) {
  // Cleaning once at the end gives what joining two at a time gives.
  std::string s;
  for (std::string_view e : {a, b, c}) {
    if (e.empty()) continue;
    if (!s.empty()) s += '/';
    s += e;
  }
  return s.empty() ? std::string() : Clean(s);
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
