/*
 * Formats text from a format string and type-erased arguments, and escapes control bytes for log
 * lines. FormatArgsTo drives formatArgs, which walks the format once, copying literal runs and
 * handing each verb to the next Arg; with escaping on, each argument's newly appended bytes are
 * rewritten in place by EscapeControlsFrom. ControlAt finds the next control byte eight bytes at a
 * time, and AppendControlsFrom copies the clean runs between its hits.
 */
#include "common/runtime/strfmt.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "common/runtime/byte_words.h"

namespace fenwary::strfmt {

void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  // Reading each byte as unsigned char keeps 0x80 and up positive, so those bytes miss the control
  // test and pass through unchanged, while 0x01 becomes \x01.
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

namespace {

// Position of the first control character (below 0x20, or DEL) from `i`.
size_t ControlAt(std::string_view s, size_t i) {
  using namespace bytewords;
  const auto anyControl = [&](size_t at) {
    const uint64_t x = Load(s.data() + at);
    return (BytesBelow(x, 0x20) | BytesEqual(x, 0x7f)) != 0;
  };
  bool hit = false;
  // Each whole word is tested at once; on a hit, `i` stays at that word's start so the byte loop
  // below finds the exact position.
  for (; i + 8 <= s.size(); i += 8) {
    if ((hit = anyControl(i))) break;
  }
  // Fewer than eight bytes left: the word that ends the text covers them
  // (a hit before `i` only sends the scan to the byte loop).
  if (!hit && i < s.size() && s.size() >= 8 && !anyControl(s.size() - 8)) return s.size();
  for (; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return i;
  }
  return s.size();
}

void AppendControlsFrom(std::string& out, std::string_view s, size_t i) {
  static constexpr char kHex[] = "0123456789abcdef";
  size_t done = 0;
  while (i < s.size()) {
    // Copies the clean run since the last escaped byte: for "a\tb" with i=1 that is "a", then \t,
    // then done=2 and the final append adds "b".
    out.append(s.data() + done, i - done);
    const auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '\n': out.append("\\n", 2); break;
      case '\r': out.append("\\r", 2); break;
      case '\t': out.append("\\t", 2); break;
      default: {
        // Bytes without a short form, such as 0x1b or 0x7f, become \x1b and \x7f from their high
        // and low nibbles.
        const char esc[4] = {'\\', 'x', kHex[c >> 4], kHex[c & 0xF]};
        out.append(esc, 4);
      }
    }
    done = i + 1;
    i = ControlAt(s, done);
  }
  out.append(s.data() + done, s.size() - done);
}

}  // namespace

void AppendEscapedControls(std::string& out, std::string_view s) {
  const size_t first = ControlAt(s, 0);
  if (first == s.size()) {
    out.append(s);
    return;
  }
  AppendControlsFrom(out, s, first);
}

void EscapeControlsFrom(std::string& out, size_t from) {
  const size_t first = ControlAt(out, from);
  if (first == out.size()) return;
  // The tail is copied out because AppendControlsFrom reads its source while it grows `out`, so
  // the two must not be the same string.
  const std::string tail = out.substr(first);
  out.resize(first);
  AppendControlsFrom(out, tail, 0);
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

namespace {

void formatArgs(std::string& out, std::string_view fmt, const Arg* args, size_t n, bool escapeArgs) {
  const auto append = [&](const Arg& a, Spec spec) {
    const size_t from = out.size();
    a.Append(out, spec);
    if (escapeArgs && !a.verbatim()) EscapeControlsFrom(out, from);
  };
  size_t next = 0;
  for (size_t i = 0; i < fmt.size(); ++i) {
    if (fmt[i] != '%') {
      // When no '%' is left, npos is clamped to the end; setting `i` one short lets the loop's ++i
      // land on the next '%' or finish.
      const size_t pct = std::min(fmt.find('%', i), fmt.size());
      out.append(fmt.substr(i, pct - i));
      i = pct - 1;
      continue;
    }
    // A lone '%' at the end has no verb: "a%" gives "a%!(NOVERB)", and any unused arguments still
    // follow as %!(EXTRA ...).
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
    // Once the arguments run out, each further verb prints a marker: Format("%d %d", 5) gives "5
    // %!d(MISSING)".
    if (next >= n) {
      out += "%!";
      out += spec.verb;
      out += "(MISSING)";
      continue;
    }
    append(args[next++], spec);
  }
  // Leftover arguments are printed with the default verb: Format("%v", 1, 2) gives "1%!(EXTRA 2)".
  if (next < n) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < n; ++k) {
      if (k > next) out += ", ";
      append(args[k], Spec{});
    }
    out += ')';
  }
}

}  // namespace

void FormatArgsTo(std::string& out, std::string_view fmt, const Arg* args, size_t n, bool escapeArgs) {
  if (escapeArgs) {
    // Controls are rare: a text without any is formatted once, and scanned
    // once as a whole.
    const size_t start = out.size();
    formatArgs(out, fmt, args, n, false);
    // The scan covers the format's own text too, so a format holding a line break always takes the
    // second, escaping pass.
    if (ControlAt(out, start) == out.size()) return;
    // Drops the first pass's output before formatting again with each argument escaped as it is
    // appended.
    out.resize(start);
  }
  formatArgs(out, fmt, args, n, escapeArgs);
}

}  // namespace fenwary::strfmt
