/*
 * Parses and normalizes fenwary-fetch command-line values: durations, byte rates, checksum
 * digests, gateway addresses, output file names and a default endpoint id. ParseDuration and
 * ParseRate share TakeNumber, which consumes a leading number from a string_view so the caller can
 * go on to read a unit from what remains. Each function returns a Result, either the value or an
 * Error whose message quotes the text as it was given.
 */
#include "tools/fenwary-fetch/options.h"

#include <cctype>
#include <cmath>
#include <fstream>

#include "common/runtime/paths.h"
#include "common/runtime/util.h"

namespace fenwary::fetch {
namespace {

// A leading decimal number of `s` (digits with at most one "."), consumed.
bool TakeNumber(std::string_view& s, double* out) {
  // Accepts forms like "1." and ".5"; a lone "." fails because no digit was seen. For "1h30m" it
  // consumes "1" and leaves "h30m".
  size_t i = 0;
  bool dot = false, digit = false;
  while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || (s[i] == '.' && !dot))) {
    dot |= s[i] == '.';
    digit |= s[i] != '.';
    ++i;
  }
  if (!digit) return false;
  *out = std::stod(std::string(s.substr(0, i)));
  s.remove_prefix(i);
  return true;
}

}  // namespace

Result<std::chrono::milliseconds> ParseDuration(std::string_view text) {
  // Copied before the loop consumes `text`, so the error can quote the whole input.
  const std::string original(text);
  auto bad = [&] {
    return Error::New("invalid duration \"" + original + "\": use seconds or a number with ms, s, m or h (90s, 15m, 1h)");
  };
  if (text.empty()) return bad();
  double totalMs = 0;
  // Each pass reads one number and an optional unit and adds it up: "1h30m" gives 1*3600000 +
  // 30*60000 = 5400000 ms. A number with no unit is accepted only at the end of the text.
  while (!text.empty()) {
    double n = 0;
    if (!TakeNumber(text, &n)) return bad();
    double unit = 1000;  // a bare number is seconds
    // "ms" is tested before the single letters so that "500ms" is not read as 500 minutes.
    if (text.rfind("ms", 0) == 0) {
      unit = 1;
      text.remove_prefix(2);
    } else if (!text.empty() && (text[0] == 's' || text[0] == 'm' || text[0] == 'h')) {
      unit = text[0] == 's' ? 1000 : text[0] == 'm' ? 60000 : 3600000;
      text.remove_prefix(1);
    } else if (!text.empty()) {
      return bad();
    }
    totalMs += n * unit;
  }
  // Totals under one millisecond, such as "0.5ms", are rejected. Fractional milliseconds are then
  // truncated.
  if (totalMs < 1 || totalMs > 1e12) return bad();
  return std::chrono::milliseconds(static_cast<int64_t>(totalMs));
}

Result<int64_t> ParseRate(std::string_view text) {
  const std::string original(text);
  auto bad = [&] { return Error::New("invalid rate \"" + original + "\": use bytes per second, or k, M, G (200k)"); };
  double n = 0;
  if (!TakeNumber(text, &n)) return bad();
  double scale = 1;
  // The suffix must be exactly one character, so "200kb" is rejected.
  if (text.size() == 1) {
    switch (text[0]) {
      case 'k': case 'K': scale = 1024; break;
      case 'm': case 'M': scale = 1024.0 * 1024; break;
      case 'g': case 'G': scale = 1024.0 * 1024 * 1024; break;
      default: return bad();
    }
  } else if (!text.empty()) {
    return bad();
  }
  // For "1.5M", 1.5*1048576 = 1572864. Flooring makes "0.5" zero, and zero is rejected.
  const double v = std::floor(n * scale);
  if (v < 1 || v > 1e15) return bad();
  return static_cast<int64_t>(v);
}

Result<std::string> NormalizeDigest(const checksum::Type& type, std::string_view hex) {
  size_t want = 0;
  if (type == checksum::MD5()) want = 32;
  if (type == checksum::SHA1()) want = 40;
  if (type == checksum::SHA256()) want = 64;
  if (want == 0) return Error::New("no digest is taken for checksum type " + type.Name);
  std::string out;
  for (char c : hex) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return Error::New("the " + type.Name + " digest must be hexadecimal, got \"" + std::string(hex) + "\"");
    }
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  // Empty input passes the loop and fails here with "got 0".
  if (out.size() != want) {
    return Error::New("a " + type.Name + " digest has " + std::to_string(want) + " hexadecimal digits, got " +
                      std::to_string(out.size()));
  }
  return out;
}

Result<std::string> NormalizeGateway(std::string_view text) {
  std::string g(text);
  if (g.find("://") == std::string::npos) g = "http://" + g;
  const std::string scheme = g.substr(0, g.find("://"));
  if (scheme != "http" && scheme != "https") {
    return Error::New("the gateway address must be http://HOST:PORT, got \"" + std::string(text) + "\"");
  }
  while (!g.empty() && g.back() == '/') g.pop_back();
  if (g.size() <= scheme.size() + 3 || g.find_first_of(" \t\r\n") != std::string::npos) {
    return Error::New("the gateway address must be http://HOST:PORT, got \"" + std::string(text) + "\"");
  }
  return g;
}

Result<std::string> OutputFromURL(std::string_view url) {
  std::string path(url.substr(0, url.find_first_of("?#")));
  const size_t scheme = path.find("://");
  if (scheme != std::string::npos) {
    const size_t slash = path.find('/', scheme + 3);
    path = slash == std::string::npos ? "" : path.substr(slash);
  }
  const std::string base = path.empty() || path.back() == '/' ? "" : paths::Base(path);
  if (!paths::IsPlainComponent(base)) {
    return Error::New("the URL names no file; say where to write it with -o FILE");
  }
  return base;
}

std::string DefaultEndpointId(const std::string& machineIdPath) {
  std::ifstream in(machineIdPath);
  std::string id;
  if (in && std::getline(in, id)) {
    while (!id.empty() && std::isspace(static_cast<unsigned char>(id.back()))) id.pop_back();
    if (!id.empty()) return id;
  }
  // Reached when the file can't be read or its first line is blank.
  return process::Hostname("localhost");
}

}  // namespace fenwary::fetch
