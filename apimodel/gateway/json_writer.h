// A small streaming JSON writer for the records whose wire form is fixed:
// keys in the order they are written, omit-empty decided by the caller, and
// optionally the characters <, > and & written as \u003c, \u003e, \u0026
// (also U+2028 and U+2029 as \u2028, \u2029). Invalid UTF-8 in texts is
// written as \ufffd, so the output is always valid JSON.
//
// Not thread-safe; one writer per encoding.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace fenwary::gateway {

class JsonWriter {
 public:
  // Room for a usual record up front, so it is written without regrowing.
  explicit JsonWriter(bool escapeHTML = true) : escapeHTML_(escapeHTML) { out_.reserve(256); }

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  // Object key; the next call writes its value.
  void Key(std::string_view key);
  void String(std::string_view s);
  void Int(int64_t v);
  void Bool(bool v);
  void Null();
  // Already-encoded JSON inserted as one value.
  void Raw(std::string_view json);

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

  // A JSON string literal (with quotes) for `s`.
  static void AppendString(std::string& out, std::string_view s, bool escapeHTML);

 private:
  void BeforeValue();

  bool escapeHTML_;
  std::string out_;
  // One entry per open container: 1 until its first element is written (a
  // string, so the usual shallow nesting needs no allocation).
  std::string first_;
  bool afterKey_ = false;
};

}  // namespace fenwary::gateway
