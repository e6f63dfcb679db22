// The shared library's `util` module, namespace `process`. Process facts computed once: the argument vector, the process name, the
// invocation directory and the host name.
#pragma once

#include <string>
#include <vector>

namespace fenwary::process {

// Records the process's argument vector; main() calls it first.
void SetArgs(int argc, char** argv);
const std::vector<std::string>& Args();
// Last path component of the first argument (cached).
std::string ProcessName();
// Directory part of the first argument ("." for a bare name).
std::string InvocationDir();
// Host name, read once and cached; `fallback` (not cached) when unreadable.
std::string Hostname(const std::string& fallback);
// Test hook: make the next Hostname() calls fail.
void SetHostnameFailsForTest(bool fails);

}  // namespace fenwary::process
