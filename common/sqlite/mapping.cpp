/*
 * Derives SQL names from type and field names and converts stored Values back into field values.
 * Words splits a mixed-case or underscored name into lower-case words. ColumnName joins those
 * words with underscores; TableName joins them after pluralizing the last one. The Read functions
 * accept a null, integer or text Value, and a null gives the empty or zero result.
 */
#include <cctype>
#include <charconv>

#include "common/runtime/strfmt.h"
#include "common/sqlite/sqlite.h"

namespace fenwary::sqlite {
namespace {

std::vector<std::string> Words(std::string_view name) {
  std::vector<std::string> words;
  std::string cur;
  auto isUpper = [](char c) { return std::isupper(static_cast<unsigned char>(c)) != 0; };
  auto isLower = [](char c) { return std::islower(static_cast<unsigned char>(c)) != 0; };
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '_') {
      if (!cur.empty()) words.push_back(std::move(cur)), cur.clear();
      continue;
    }
    // A new word starts at a capital that follows a non-capital, or at the last capital of a run
    // when a lower-case letter comes next: HTTPServer gives http and server, and userID gives user
    // and id.
    if (isUpper(c) && !cur.empty()) {
      bool prevLower = !isUpper(name[i - 1]);
      bool runEnds = isUpper(name[i - 1]) && i + 1 < name.size() && isLower(name[i + 1]);
      if (prevLower || runEnds) words.push_back(std::move(cur)), cur.clear();
    }
    cur += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (!cur.empty()) words.push_back(std::move(cur));
  return words;
}

std::string Join(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += '_';
    out += w;
  }
  return out;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string Plural(const std::string& w) {
  if (w.empty()) return w;
  // A word already ending in a plural "s" stays ("details").
  if (EndsWith(w, "s") && !EndsWith(w, "ss") && !EndsWith(w, "us") && !EndsWith(w, "is")) return w;
  // Endings in s, x, z, ch or sh add es: box gives boxes, and status (an "us" ending, so not kept
  // above) gives statuses.
  if (EndsWith(w, "s") || EndsWith(w, "x") || EndsWith(w, "z") || EndsWith(w, "ch") ||
      EndsWith(w, "sh")) {
    return w + "es";
  }
  // A consonant then y becomes ies (policy gives policies); a vowel then y just adds s (day gives
  // days).
  if (w.size() > 1 && w.back() == 'y' && std::string_view("aeiou").find(w[w.size() - 2]) == std::string_view::npos) {
    return w.substr(0, w.size() - 1) + "ies";
  }
  return w + "s";
}

}  // namespace

std::string ColumnName(std::string_view fieldName) { return Join(Words(fieldName)); }

// Only the last word is pluralized: AccessPolicy gives access_policies.
std::string TableName(std::string_view typeName) {
  auto words = Words(typeName);
  if (!words.empty()) words.back() = Plural(words.back());
  return Join(words);
}

Value BoolValue(bool b) { return int64_t{b ? 1 : 0}; }
Value TimeValue(const Time& t) { return t.SQLiteText(); }

// A null reads as empty text, and an integer as its decimal text.
Error ReadText(const Value& v, std::string& out) {
  if (std::holds_alternative<std::monostate>(v)) {
    out.clear();
  } else if (auto* s = std::get_if<std::string>(&v)) {
    out = *s;
  } else {
    out = std::to_string(std::get<int64_t>(v));
  }
  return {};
}

// Moves the text out of a text value instead of copying it; other kinds go through the copying
// overload.
Error ReadText(Value&& v, std::string& out) {
  if (auto* s = std::get_if<std::string>(&v)) {
    out = std::move(*s);
    return {};
  }
  return ReadText(static_cast<const Value&>(v), out);
}

// A null reads as 0. Text must be a whole decimal integer, so "12a" or empty text fails.
Error ReadInt(const Value& v, int64_t& out) {
  if (std::holds_alternative<std::monostate>(v)) {
    out = 0;
  } else if (auto* i = std::get_if<int64_t>(&v)) {
    out = *i;
  } else {
    const std::string& s = std::get<std::string>(v);
    int64_t n = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), n);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size()) {
      return Errorf("converting text %q to an integer: invalid value", s);
    }
    out = n;
  }
  return {};
}

// Accepts true, TRUE, t, false, FALSE and f as text. Anything else is read as an integer where
// nonzero means true, so "1" and "0" work and "yes" fails.
Error ReadBool(const Value& v, bool& out) {
  if (auto* s = std::get_if<std::string>(&v)) {
    if (*s == "true" || *s == "TRUE" || *s == "t") {
      out = true;
      return {};
    }
    if (*s == "false" || *s == "FALSE" || *s == "f") {
      out = false;
      return {};
    }
  }
  int64_t n = 0;
  if (auto err = ReadInt(v, n)) return err;
  out = n != 0;
  return {};
}

// A null reads as the zero time, an integer as Unix seconds, and text goes through
// ParseSQLiteText.
Error ReadTime(const Value& v, Time& out) {
  if (std::holds_alternative<std::monostate>(v)) {
    out = Time();
    return {};
  }
  if (auto* i = std::get_if<int64_t>(&v)) {
    out = Time::FromUnix(*i);
    return {};
  }
  auto t = ParseSQLiteText(std::get<std::string>(v));
  if (!t.ok()) return t.error();
  out = t.value();
  return {};
}

std::string Config::ToString() const { return "{" + DBName + "}"; }
std::string Config::ToStringFields() const { return "{DBName:" + DBName + "}"; }

}  // namespace fenwary::sqlite
