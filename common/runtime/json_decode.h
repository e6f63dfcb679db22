// Typed decoding of JSON values into record fields, shared by the readers of
// the configuration, of the version record and of the package and client
// records. A null value leaves the field as it is; a value of another type is
// a type error naming the value's kind, the field and the wanted type. Works
// with any nlohmann JSON type.
//
// Two wordings of that error exist, both kept as they have always been
// printed:
//   kDecode     "json: cannot decode bool into field f of type string"
//               (configuration and version record)
//   kUnmarshal  "json: cannot unmarshal boolean into field f of type string"
//               (package and client records: the JSON library's type names)
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "common/runtime/strfmt.h"
#include "common/runtime/timeutil.h"

namespace fenwary::jsondecode {

enum class Wording { kDecode, kUnmarshal };

template <class Json>
const char* Kind(const Json& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return "bool";
  if (v.is_string()) return "string";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  if (v.is_number()) return "number";
  return "value";
}

template <class Json>
Error TypeError(const Json& v, std::string_view field, std::string_view type, Wording w = Wording::kDecode) {
  if (w == Wording::kUnmarshal) {
    return Errorf(ErrorKind::kInvalidInput, "json: cannot unmarshal %s into field %s of type %s", v.type_name(),
                  field, type);
  }
  return Errorf(ErrorKind::kInvalidInput, "json: cannot decode %s into field %s of type %s", Kind(v), field, type);
}

template <class Json>
Error String(const Json& v, std::string_view field, std::string& out, Wording w = Wording::kDecode) {
  if (v.is_null()) return {};
  if (!v.is_string()) return TypeError(v, field, "string", w);
  out = v.template get_ref<const std::string&>();
  return {};
}

template <class Json>
Error Bool(const Json& v, std::string_view field, bool& out, Wording w = Wording::kDecode) {
  if (v.is_null()) return {};
  if (!v.is_boolean()) return TypeError(v, field, "bool", w);
  out = v.template get<bool>();
  return {};
}

// A whole number that fits a signed 64-bit integer; fractions and larger
// values are type errors naming `type`.
template <class Json>
Error Int(const Json& v, std::string_view field, int64_t& out, Wording w = Wording::kDecode,
          std::string_view type = "int64") {
  if (v.is_null()) return {};
  if (v.is_number_unsigned()) {
    const auto u = v.template get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return TypeError(v, field, type, w);
    out = static_cast<int64_t>(u);
    return {};
  }
  if (!v.is_number_integer()) return TypeError(v, field, type, w);
  out = v.template get<int64_t>();
  return {};
}

// An RFC 3339 time stamp; a text that does not parse is the parser's error.
template <class Json>
Error Time(const Json& v, std::string_view field, fenwary::Time& out, Wording w = Wording::kDecode) {
  if (v.is_null()) return {};
  if (!v.is_string()) return TypeError(v, field, "time", w);
  auto t = ParseRFC3339(v.template get_ref<const std::string&>());
  if (!t.ok()) return t.error();
  out = t.value();
  return {};
}

}  // namespace fenwary::jsondecode
