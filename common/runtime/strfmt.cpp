#include "common/runtime/strfmt.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

namespace fenwary::strfmt {

void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

void AppendInt(std::string& out, long long v) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void AppendUint(std::string& out, unsigned long long v) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void AppendDouble(std::string& out, double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

std::string FormatArgs(std::string_view fmt, const Arg* args, size_t n) {
  std::string out;
  out.reserve(fmt.size() + 16 * n);
  FormatArgsTo(out, fmt, args, n);
  return out;
}

void FormatArgsTo(std::string& out, std::string_view fmt, const Arg* args, size_t n) {
  size_t next = 0;
  for (size_t i = 0; i < fmt.size(); ++i) {
    if (fmt[i] != '%') {
      const size_t pct = std::min(fmt.find('%', i), fmt.size());
      out.append(fmt.substr(i, pct - i));
      i = pct - 1;
      continue;
    }
    if (i + 1 >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Spec spec;
    size_t j = i + 1;
    // Flags and widths other than '+' are accepted and ignored.
    while (j < fmt.size() && (fmt[j] == '+' || fmt[j] == '-' || fmt[j] == '#' || fmt[j] == ' ' ||
                              fmt[j] == '0' || (fmt[j] >= '1' && fmt[j] <= '9') || fmt[j] == '.')) {
      if (fmt[j] == '+') spec.plus = true;
      ++j;
    }
    if (j >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    spec.verb = fmt[j];
    i = j;
    if (spec.verb == '%') {
      out += '%';
      continue;
    }
    if (next >= n) {
      out += "%!";
      out += spec.verb;
      out += "(MISSING)";
      continue;
    }
    args[next++].Append(out, spec);
  }
  if (next < n) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < n; ++k) {
      if (k > next) out += ", ";
      args[k].Append(out, Spec{});
    }
    out += ')';
  }
}

}  // namespace fenwary::strfmt
