// Lexical path helpers (no file-system access except Abs, which reads the
// working directory). Every path built from outside input goes through
// Clean and IsWithin before use.
#pragma once

#include <string>
#include <string_view>

namespace fenwary::paths {

// Shortest equivalent path: repeated "/" collapsed, "." removed, ".."
// resolved lexically ("/.." is "/"); "" becomes ".".
std::string Clean(std::string_view p);
// True when Clean(p) == p: then cleaning `p` would only copy it.
bool IsClean(std::string_view p);
// Joins non-empty elements with "/" and cleans the result ("" if all empty).
// Joining clean parts costs one check, not a cleaning pass.
std::string Join(std::string_view a, std::string_view b);
std::string Join(std::string_view a, std::string_view b, std::string_view c);
std::string Join(std::string_view a, std::string_view b, std::string_view c, std::string_view d);
// Absolute and clean: relative paths are taken against the working directory.
std::string Abs(std::string_view p);
// Text after the last "/" (trailing slashes ignored); "." for "", "/" for "/".
std::string Base(std::string_view p);
// Everything but the last element, cleaned.
std::string Dir(std::string_view p);
// True when `p` equals `dir` or lies below it (both compared after Abs).
bool IsWithin(std::string_view dir, std::string_view p);
// True when `name` is one plain path component: not empty, not "." or "..",
// no "/" or "\\", no control characters.
bool IsPlainComponent(std::string_view name);

}  // namespace fenwary::paths
