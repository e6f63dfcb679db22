// The printf-style message formatter used by every log and error text.
//
// Verbs: %v (default form), %+v (records with field names), %s (text),
// %d (integer), %q (double-quoted, escaped text), %t (bool), %% (a percent).
// Rendering rules:
//   - texts print as they are; integers in decimal; bools true/false;
//     floating point in shortest form; durations as 1h2m3.5s; times as
//     2006-01-02 15:04:05.5 +0000 UTC.
//   - errors print their text; coded errors choose their own form per verb.
//   - records print through ToString() ("{a b c}", values in braces) and,
//     for %+v, through ToStringFields() ("{Name:a Size:3}") when present
//     (or AppendFieldsTo(out), which appends the same text, when present).
//   - lists print as [a b c], maps as map[k:v k2:v2] (keys sorted), absent
//     optionals and null pointers as <nil>.
//   - a verb without an argument prints %!v(MISSING); surplus arguments are
//     appended as %!(EXTRA a, b); a verb that does not fit the argument's
//     type (say %d of a text) prints the argument's default form.
// Formatting never throws.
#pragma once

#include <algorithm>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "common/runtime/error.h"
#include "common/runtime/timeutil.h"

namespace fenwary::strfmt {

struct Spec {
  char verb = 'v';
  bool plus = false;
};

template <class T>
concept HasToString = requires(const T& t) {
  { t.ToString() } -> std::convertible_to<std::string>;
};
template <class T>
concept HasToStringFields = requires(const T& t) {
  { t.ToStringFields() } -> std::convertible_to<std::string>;
};
// A record that writes its %+v form straight into the output, instead of
// returning it from ToStringFields().
template <class T>
concept HasAppendFields = requires(const T& t, std::string& out) { t.AppendFieldsTo(out); };
template <class T>
concept StringLike = std::convertible_to<const T&, std::string_view>;

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <class K, class V, class H, class E, class A>
struct IsMap<std::unordered_map<K, V, H, E, A>> : std::true_type {};
template <class T>
struct IsSmartPtr : std::false_type {};
template <class T>
struct IsSmartPtr<std::shared_ptr<T>> : std::true_type {};
template <class T, class D>
struct IsSmartPtr<std::unique_ptr<T, D>> : std::true_type {};

void AppendQuoted(std::string& out, std::string_view s);

// Log lines carry texts from outside (paths, headers, peers' messages); a
// line break or terminal control in one must not start a line of its own.
// Appends `s` with CR, LF and tab as \r, \n and \t, the other C0 controls
// and DEL as \xNN, everything else as it is.
void AppendEscapedControls(std::string& out, std::string_view s);
// The same for the bytes of `out` from `from` on, in place.
void EscapeControlsFrom(std::string& out, size_t from);

// Text of the process's own that keeps its control characters in a log
// line (a stack trace's line breaks).
struct Verbatim {
  std::string_view text;
  operator std::string_view() const { return text; }  // NOLINT
};
void AppendInt(std::string& out, long long v);
void AppendUint(std::string& out, unsigned long long v);
void AppendDouble(std::string& out, double v);

// Renders one value for one verb.
template <class T>
void Render(std::string& out, const T& v, Spec spec);

template <class Seq>
void RenderSeq(std::string& out, const Seq& seq, Spec spec) {
  out += '[';
  bool first = true;
  for (const auto& e : seq) {
    if (!first) out += ' ';
    first = false;
    Render(out, e, spec);
  }
  out += ']';
}

template <class Map>
void RenderMap(std::string& out, const Map& m, Spec spec) {
  // Sort by rendered key for a stable text.
  std::vector<std::pair<std::string, std::string>> items;
  items.reserve(m.size());
  for (const auto& [k, v] : m) {
    std::string ks, vs;
    Render(ks, k, spec);
    Render(vs, v, spec);
    items.emplace_back(std::move(ks), std::move(vs));
  }
  std::sort(items.begin(), items.end());
  out += "map[";
  bool first = true;
  for (auto& [k, v] : items) {
    if (!first) out += ' ';
    first = false;
    out += k;
    out += ':';
    out += v;
  }
  out += ']';
}

template <class T>
void Render(std::string& out, const T& v, Spec spec) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, Error>) {
    if (spec.verb == 'q') {
      AppendQuoted(out, v ? v.Text() : std::string("<nil>"));
    } else {
      out += v.Format(spec.verb, spec.plus);
    }
  } else if constexpr (std::is_same_v<U, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_same_v<U, char>) {
    if (spec.verb == 'd') {
      AppendInt(out, v);
    } else {
      out += v;
    }
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    AppendInt(out, static_cast<long long>(v));
  } else if constexpr (std::is_integral_v<U>) {
    AppendUint(out, static_cast<unsigned long long>(v));
  } else if constexpr (std::is_enum_v<U>) {
    AppendInt(out, static_cast<long long>(v));
  } else if constexpr (std::is_floating_point_v<U>) {
    AppendDouble(out, static_cast<double>(v));
  } else if constexpr (StringLike<U>) {
    if (spec.verb == 'q') {
      AppendQuoted(out, std::string_view(v));
    } else {
      out += std::string_view(v);
    }
  } else if constexpr (std::is_same_v<U, Duration> ||
                       std::is_convertible_v<U, std::chrono::nanoseconds>) {
    out += DurationString(std::chrono::duration_cast<Duration>(v));
  } else if constexpr (HasToStringFields<U>) {
    if (spec.plus) {
      if constexpr (HasAppendFields<U>) {
        v.AppendFieldsTo(out);
      } else {
        out += v.ToStringFields();
      }
    } else if constexpr (HasToString<U>) {
      out += v.ToString();
    } else {
      out += v.ToStringFields();
    }
  } else if constexpr (HasToString<U>) {
    if (spec.verb == 'q') {
      AppendQuoted(out, v.ToString());
    } else {
      out += v.ToString();
    }
  } else if constexpr (IsVector<U>::value) {
    RenderSeq(out, v, spec);
  } else if constexpr (IsMap<U>::value) {
    RenderMap(out, v, spec);
  } else if constexpr (IsSmartPtr<U>::value || std::is_pointer_v<U>) {
    if (v == nullptr) {
      out += "<nil>";
    } else {
      out += '&';
      Render(out, *v, spec);
    }
  } else if constexpr (requires { v.has_value(); *v; }) {
    if (!v.has_value()) {
      out += "<nil>";
    } else {
      Render(out, *v, spec);
    }
  } else {
    static_assert(sizeof(U) == 0, "strfmt: type has no text form; add ToString()");
  }
}

// Type-erased argument.
class Arg {
 public:
  template <class T>
  explicit Arg(const T& v)
      : p_(static_cast<const void*>(&v)),
        fn_([](std::string& out, const void* p, Spec s) { Render(out, *static_cast<const T*>(p), s); }),
        verbatim_(std::is_same_v<T, Verbatim>) {}
  void Append(std::string& out, Spec s) const { fn_(out, p_, s); }
  bool verbatim() const { return verbatim_; }

 private:
  const void* p_;
  void (*fn_)(std::string&, const void*, Spec);
  bool verbatim_;
};

std::string FormatArgs(std::string_view fmt, const Arg* args, size_t n);
// Appends the formatted text to `out`; with `escapeArgs` the control
// characters of each argument's text are escaped (AppendEscapedControls),
// those of `fmt` and of Verbatim arguments kept.
void FormatArgsTo(std::string& out, std::string_view fmt, const Arg* args, size_t n, bool escapeArgs = false);

template <class... A>
std::string Format(std::string_view fmt, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return FormatArgs(fmt, nullptr, 0);
  } else {
    const Arg arr[] = {Arg(args)...};
    return FormatArgs(fmt, arr, sizeof...(A));
  }
}

// Format, appended to `out` (which keeps its capacity for the next use).
template <class... A>
void FormatTo(std::string& out, std::string_view fmt, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    FormatArgsTo(out, fmt, nullptr, 0);
  } else {
    const Arg arr[] = {Arg(args)...};
    FormatArgsTo(out, fmt, arr, sizeof...(A));
  }
}

// FormatTo for a log line: the arguments' control characters escaped.
template <class... A>
void FormatEscapedTo(std::string& out, std::string_view fmt, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    FormatArgsTo(out, fmt, nullptr, 0);
  } else {
    const Arg arr[] = {Arg(args)...};
    FormatArgsTo(out, fmt, arr, sizeof...(A), true);
  }
}

// Default form of one value, as "%v" prints it.
template <class T>
std::string ToText(const T& v) {
  std::string out;
  Render(out, v, Spec{});
  return out;
}

}  // namespace fenwary::strfmt

namespace fenwary {
// Error whose text is the formatted message.
template <class... A>
Error Errorf(std::string_view fmt, const A&... args) {
  return Error::New(strfmt::Format(fmt, args...));
}
template <class... A>
Error Errorf(ErrorKind kind, std::string_view fmt, const A&... args) {
  return Error::New(kind, strfmt::Format(fmt, args...));
}
}  // namespace fenwary
