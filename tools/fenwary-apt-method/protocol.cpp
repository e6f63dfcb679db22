/*
 * Reads and writes apt's method-protocol messages as plain text. MessageReader splits the input
 * into a status code, a summary and ordered "Name: value" fields. Render writes a message back,
 * flattening control characters in every part. Get and All look fields up by name without regard
 * to case. Unquote undoes "%xx" escapes in configuration items.
 */
#include "tools/fenwary-apt-method/protocol.h"

#include <strings.h>

#include <cctype>
#include <cstdlib>

namespace fenwary::aptmethod {
namespace {

// Lengths are compared first, because strncasecmp on the shorter length alone would let "URI"
// match "URIs".
bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

void Trim(std::string& s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) s.pop_back();
  size_t lead = 0;
  while (lead < s.size() && (s[lead] == ' ' || s[lead] == '\t')) ++lead;
  s.erase(0, lead);
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Tab, carriage return, newline and DEL all become spaces, so a value can never add a line or an
// empty line to the output.
std::string OneLine(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  return out;
}

}  // namespace

// When a field repeats, the first occurrence wins. A missing field and an empty one look the same
// to callers.
std::string Message::Get(std::string_view name) const {
  for (const auto& [k, v] : fields) {
    if (SameName(k, name)) return v;
  }
  return "";
}

std::vector<std::string> Message::All(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields) {
    if (SameName(k, name)) out.push_back(v);
  }
  return out;
}

Message& Message::Add(std::string name, std::string value) {
  fields.emplace_back(std::move(name), std::move(value));
  return *this;
}

std::string Render(const Message& m) {
  std::string out = std::to_string(m.code) + " " + OneLine(m.summary) + "\n";
  for (const auto& [k, v] : m.fields) out += OneLine(k) + ": " + OneLine(v) + "\n";
  return out + "\n";
}

std::optional<Message> MessageReader::Next() {
  std::string line;
  // Blank lines, including lines that hold only "\r" or whitespace, are skipped before a status
  // line.
  do {
    if (!std::getline(in_, line)) return std::nullopt;
    Trim(line);
  } while (line.empty());

  Message m;
  size_t digits = 0;
  while (digits < line.size() && std::isdigit(static_cast<unsigned char>(line[digits]))) ++digits;
  // "600 URI Acquire" gives code 600 and summary "URI Acquire". More than four digits leave the
  // code at 0 while still dropping the digits from the summary.
  if (digits > 0 && digits <= 4) m.code = std::atoi(line.substr(0, digits).c_str());
  m.summary = line.substr(digits);
  Trim(m.summary);
  while (std::getline(in_, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // End of input also ends the fields, so a message cut short is still returned with the fields
    // read so far.
    if (line.empty()) break;
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon), value = line.substr(colon + 1);
    Trim(name);
    Trim(value);
    m.fields.emplace_back(std::move(name), std::move(value));
  }
  return m;
}

std::string Unquote(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // Only '%' followed by two hex digits is decoded: "%41" becomes 'A', while "50%" and "%zz" are
    // kept as written.
    if (text[i] == '%' && i + 2 < text.size() && Hex(text[i + 1]) >= 0 && Hex(text[i + 2]) >= 0) {
      out += static_cast<char>(Hex(text[i + 1]) * 16 + Hex(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace fenwary::aptmethod
