// JSON string literals: plain runs are found a word at a time, so every
// kind of byte must stop a run wherever it stands in a word.
#include "common/runtime/json_text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace fenwary::jsontext {
namespace {

// One character at a time, the plain way: what AppendString must agree with.
std::string Reference(std::string_view s, bool escapeHTML) {
  static const char kHex[] = "0123456789abcdef";
  const auto u = [&](std::string& out, unsigned cp) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 0xF];
  };
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c == '"') out += "\\\"";
      else if (c == '\\') out += "\\\\";
      else if (c == '\n') out += "\\n";
      else if (c == '\r') out += "\\r";
      else if (c == '\t') out += "\\t";
      else if (c < 0x20 || (escapeHTML && (c == '<' || c == '>' || c == '&'))) u(out, c);
      else out += static_cast<char>(c);
      ++i;
      continue;
    }
    // Decode one UTF-8 sequence; anything invalid is one U+FFFD per byte.
    size_t n = 0;
    unsigned cp = 0, min = 0;
    if ((c & 0xE0) == 0xC0) n = 2, cp = c & 0x1F, min = 0x80;
    else if ((c & 0xF0) == 0xE0) n = 3, cp = c & 0x0F, min = 0x800;
    else if ((c & 0xF8) == 0xF0) n = 4, cp = c & 0x07, min = 0x10000;
    bool ok = n > 0 && i + n <= s.size();
    for (size_t k = 1; ok && k < n; ++k) {
      const unsigned char b = static_cast<unsigned char>(s[i + k]);
      ok = (b & 0xC0) == 0x80;
      cp = (cp << 6) | (b & 0x3F);
    }
    ok = ok && cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    if (!ok) {
      out += "\\ufffd";
      ++i;
    } else if (escapeHTML && (cp == 0x2028 || cp == 0x2029)) {
      u(out, cp);
      i += n;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out + "\"";
}

TEST(JsonTextTest, AgreesWithCharacterAtATimeEscaping) {
  std::vector<std::string> cases = {
      "", "plain", "gateway server uptime: 1h2m3.456789s", std::string(100, 'a'),
      "quote\" back\\slash", "<tag a='1'> & more", "\x01\x1f\t\n\r\x7f",
      "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xe2\x80\xa8\xe2\x80\xa9",
      "\xff\xfe\xc3\x28\xe2\x82\xed\xa0\x80\xf4\x90\x80\x80\xc0\xaf", "tail\xc3",
  };
  // Each stopping byte and each start of a UTF-8 sequence at every place of
  // a string three words long.
  const std::vector<std::string> stops = {"\"", "\\", "<", ">", "&", std::string(1, '\0'), "\x1f", "\x20",
                                          "\x7f", "\x80", "\xc3\xa9", "\xe2\x80\xa8", "=", "'", "?"};
  for (const std::string& stop : stops) {
    for (size_t at = 0; at < 24; ++at) cases.push_back(std::string(at, 'x') + stop + std::string(24 - at, 'y'));
  }
  for (const std::string& s : cases) {
    for (bool html : {true, false}) {
      std::string out = "prefix:";
      AppendString(out, s, html);
      ASSERT_EQ(out, "prefix:" + Reference(s, html)) << s << " html " << html;
    }
  }
}

}  // namespace
}  // namespace fenwary::jsontext
