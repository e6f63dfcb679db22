/*
 * Writes an nlohmann::ordered_json value as JSON text through a recursive Encoder that appends to
 * its public `out` string, keeping keys in the value's own order. The encoder's indent decides the
 * form: Marshal passes none and gets compact text, while Serialize passes three blanks, adds a
 * closing line feed and hands the whole text to a Writer. WriteByteStream runs Serialize into a
 * 4096-byte BufferedWriter over a StringWriter, and it must flush before it takes the bytes. Any
 * value that cannot be written stops the walk, and the partly built text is dropped.
 */
#include "common/protocol/json.h"

#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

#include "common/protocol/exception.h"
#include "common/runtime/json_text.h"
#include "common/runtime/strfmt.h"

namespace fenwary::json {
namespace {

// Shortest text that reads back as `v`; exponent form for very small or
// large magnitudes.
void AppendFloat(std::string& out, double v) {
  char buf[64];
  // Zero always takes the fixed branch and is written as 0. Magnitudes below 1e-6, or of 1e21 and
  // above, use exponent form, so 1e21 gives 1e+21 while 123.5 stays 123.5.
  double a = std::fabs(v);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    // 1e-07 -> 1e-7
    size_t n = s.size();
    // The test looks only at the last four characters, so only a negative two-digit exponent that
    // starts with 0 is shortened: 2.5e-08 becomes 2.5e-8, while 1e-10, 1e-100 and 1e+21 stay as
    // they are.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
    out += s;
    return;
  }
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

class Encoder {
 public:
  // With a null indent the text is compact; otherwise each element and member starts on a new
  // line, indented by one copy of the string per level.
  explicit Encoder(const char* indent) : indent_(indent) {}

  // depth is the nesting level of `v`: elements go at depth + 1 and the closing bracket at depth.
  // With three blanks of indent, [1,2] at depth 0 becomes "[\n   1,\n   2\n]".
  Error Encode(const nlohmann::ordered_json& v, int depth) {
    using T = nlohmann::ordered_json::value_t;
    switch (v.type()) {
      case T::null:
      // A discarded value is written as null rather than failing.
      case T::discarded:
        out += "null";
        return {};
      case T::boolean:
        out += v.get<bool>() ? "true" : "false";
        return {};
      case T::number_integer: {
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, v.get<int64_t>());
        out.append(buf, r.ptr);
        return {};
      }
      case T::number_unsigned: {
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, v.get<uint64_t>());
        out.append(buf, r.ptr);
        return {};
      }
      case T::number_float: {
        double d = v.get<double>();
        if (!std::isfinite(d)) return Errorf("json: unsupported value: %v", d);
        AppendFloat(out, d);
        return {};
      }
      case T::string:
        AppendString(out, v.get_ref<const std::string&>());
        return {};
      case T::binary:
        return Error::New("json: unsupported type: binary");
      case T::array: {
        // Empty containers stay on one line even in indented form, with no line break between the
        // brackets.
        if (v.empty()) {
          out += "[]";
          return {};
        }
        out += '[';
        bool first = true;
        for (const auto& e : v) {
          // The comma comes before the line break, so in indented form every element line except
          // the last one ends with a comma.
          if (!first) out += ',';
          first = false;
          NewLine(depth + 1);
          if (auto err = Encode(e, depth + 1)) return err;
        }
        NewLine(depth);
        out += ']';
        return {};
      }
      case T::object: {
        if (v.empty()) {
          out += "{}";
          return {};
        }
        out += '{';
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
          if (!first) out += ',';
          first = false;
          NewLine(depth + 1);
          AppendString(out, it.key());
          // The blank after the colon appears only in indented form.
          out += indent_ != nullptr ? ": " : ":";
          if (auto err = Encode(it.value(), depth + 1)) return err;
        }
        NewLine(depth);
        out += '}';
        return {};
      }
    }
    // This line is reached only for a type tag that the switch does not list.
    return Error::New("json: unsupported type");
  }

  std::string out;

 private:
  void NewLine(int depth) {
    if (indent_ == nullptr) return;
    out += '\n';
    for (int i = 0; i < depth; ++i) out += indent_;
  }
  const char* indent_;
};

}  // namespace

void AppendString(std::string& out, std::string_view s) { jsontext::AppendString(out, s, true); }

Result<std::string> Marshal(const nlohmann::ordered_json& value) {
  Encoder enc(nullptr);
  // On failure `out` holds a partial value, and it is not returned.
  if (auto err = enc.Encode(value, 0)) return err;
  return std::move(enc.out);
}

Error Serialize(protocol::Writer& writer, const nlohmann::ordered_json& value) {
  Encoder enc("   ");
  if (auto err = enc.Encode(value, 0)) return exception::New("ErrJSONFailedToSerialize", err);
  // The whole text is built in memory first, so a value that cannot be encoded writes nothing to
  // `writer`.
  enc.out += '\n';
  if (auto err = writer.Write(enc.out)) return exception::New("ErrJSONFailedToSerialize", err);
  return {};
}

Result<std::string> WriteByteStream(const nlohmann::ordered_json& value) {
  protocol::StringWriter sink;
  protocol::BufferedWriter buffered(sink, 4096);
  if (auto err = Serialize(buffered, value)) return err;
  // Serialize can leave up to 4096 bytes in the block, so without this flush the sink would miss
  // the tail. For a value shorter than 4096 bytes the sink would be empty.
  if (auto err = buffered.Flush()) return exception::New("ErrFlushData", err);
  return sink.Take();
}

}  // namespace fenwary::json
