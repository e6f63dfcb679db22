/*
 * Appends JSON tokens to one growing string and works out comma placement on its own. Each Begin
 * call pushes a marker onto first_ and each End call pops it. BeforeValue runs before every key or
 * value, and the afterKey_ flag keeps a value glued to the key just written.
 */
#include "apimodel/gateway/json_writer.h"

#include <charconv>

#include "common/runtime/json_text.h"

namespace fenwary::gateway {

void JsonWriter::AppendString(std::string& out, std::string_view s, bool escapeHTML) {
  jsontext::AppendString(out, s, escapeHTML);
}

// Examples: after BeginObject, first_ holds 1. Key("a") sees the 1, writes no comma and sets it to
// 0. The value that follows sees afterKey_ and skips the check. Key("b") then sees 0 and writes a
// comma. At top level first_ is empty, so no comma is ever added.
void JsonWriter::BeforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!first_.empty()) {
    if (first_.back() == 0) out_ += ',';
    first_.back() = 0;
  }
}

void JsonWriter::BeginObject() {
  BeforeValue();
  out_ += '{';
  first_.push_back(1);
}

// Calls no BeforeValue, since a closing bracket never takes a comma. Each EndObject must pair with
// a prior BeginObject so that pop_back removes this container's marker.
void JsonWriter::EndObject() {
  out_ += '}';
  first_.pop_back();
}

void JsonWriter::BeginArray() {
  BeforeValue();
  out_ += '[';
  first_.push_back(1);
}

void JsonWriter::EndArray() {
  out_ += ']';
  first_.pop_back();
}

void JsonWriter::Key(std::string_view key) {
  BeforeValue();
  AppendString(out_, key, escapeHTML_);
  out_ += ':';
  afterKey_ = true;
}

void JsonWriter::String(std::string_view s) {
  BeforeValue();
  AppendString(out_, s, escapeHTML_);
}

void JsonWriter::Int(int64_t v) {
  BeforeValue();
  char buf[24];
  // 24 bytes fits the longest int64, which is 20 characters with the minus sign, so to_chars
  // cannot run out of room.
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void JsonWriter::Bool(bool v) {
  BeforeValue();
  out_ += v ? "true" : "false";
}

void JsonWriter::Null() {
  BeforeValue();
  out_ += "null";
}

void JsonWriter::Raw(std::string_view json) {
  BeforeValue();
  out_.append(json);
}

}  // namespace fenwary::gateway
