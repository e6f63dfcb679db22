/*
 * Captures the calling thread's return addresses with backtrace() and turns each one into a
 * function name, a file and a line. It tries libbacktrace's debug information first, then dladdr's
 * symbol table and module path, and finally falls back to "unknown". StackTrace chains capture and
 * symbolization and drops its own frame. CurrentExceptionText reads the exception in flight by
 * rethrowing it.
 */
#include "common/runtime/crash.h"

#include <backtrace.h>
#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <cstdlib>
#include <memory>

namespace fenwary {
namespace {

backtrace_state* SymbolState() {
  // One state for the process; libbacktrace keeps it thread-safe.
  static backtrace_state* state = backtrace_create_state(nullptr, 1, nullptr, nullptr);
  // The state is null when it could not be made; SymbolizeFrame then goes straight to dladdr.
  return state;
}

std::string Demangle(const char* name) {
  // A name that is not a mangled C++ name, such as a C symbol, gives a nonzero status and comes
  // back unchanged.
  if (name == nullptr) return "unknown";
  int status = 0;
  // __cxa_demangle allocates its result with malloc, so the result is released with std::free.
  std::unique_ptr<char, void (*)(void*)> d(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  return (status == 0 && d) ? std::string(d.get()) : std::string(name);
}

}  // namespace

std::vector<void*> CaptureStack(int skip, int max) {
  // One extra slot holds CaptureStack's own frame, which is always dropped. With skip 0 and max
  // 32, up to 33 addresses are taken and at most 32 are returned, starting with the caller's.
  std::vector<void*> buf(static_cast<size_t>(max + skip + 1));
  int n = backtrace(buf.data(), static_cast<int>(buf.size()));
  std::vector<void*> out;
  for (int i = skip + 1; i < n && static_cast<int>(out.size()) < max; ++i) out.push_back(buf[i]);
  return out;
}

StackFrame SymbolizeFrame(uintptr_t pc) {
  StackFrame info;
  // A return address points after the call; the call itself is one byte back.
  const uintptr_t at = pc - 1;
  if (auto* st = SymbolState()) {
    // The symbol table gives the function name; the file and line come from the separate line
    // lookup below.
    backtrace_syminfo(
        st, at,
        [](void* data, uintptr_t, const char* symname, uintptr_t, uintptr_t) {
          if (symname != nullptr) static_cast<StackFrame*>(data)->function = Demangle(symname);
        },
        [](void*, const char*, int) {}, &info);
    backtrace_pcinfo(
        st, at,
        [](void* data, uintptr_t, const char* file, int line, const char* fn) -> int {
          auto* fi = static_cast<StackFrame*>(data);
          if (file == nullptr) return 0;
          fi->file = file;
          fi->line = line;
          // A name from the line information is used only when the symbol table gave none.
          if (fi->function.empty() && fn != nullptr) fi->function = Demangle(fn);
          return 1;  // innermost frame only
        },
        [](void*, const char*, int) {}, &info);
  }
  if (info.function.empty() || info.file.empty()) {
    Dl_info dl{};
    if (dladdr(reinterpret_cast<void*>(at), &dl) != 0) {
      if (info.function.empty() && dl.dli_sname != nullptr) info.function = Demangle(dl.dli_sname);
      if (info.file.empty() && dl.dli_fname != nullptr) info.file = dl.dli_fname;
    }
  }
  if (info.function.empty()) info.function = "unknown";
  if (info.file.empty()) info.file = "unknown";
  return info;
}

void AppendFrame(std::string& out, uintptr_t pc) {
  const StackFrame fi = SymbolizeFrame(pc);
  out += "\t\t";
  out += fi.function;
  out += "\n\t";
  out += fi.file;
  out += ':';
  out += std::to_string(fi.line);
  out += '\n';
}

std::string SymbolizeStack(const std::vector<void*>& frames) {
  std::string out;
  for (void* f : frames) AppendFrame(out, reinterpret_cast<uintptr_t>(f));
  return out;
}

// skip + 1 also drops StackTrace's own frame, so with the default skip of 1 the frame that called
// StackTrace is dropped as well.
std::string StackTrace(int skip) { return SymbolizeStack(CaptureStack(skip + 1)); }

std::string CurrentExceptionText() {
  try {
    // Rethrows the exception being handled so the catch clauses can test its type. Called outside
    // a handler, with no exception in flight, throw; calls std::terminate.
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s;
  } catch (...) {
    // Any other thrown type, such as an int, gives only this fixed text.
    return "unknown exception";
  }
}

}  // namespace fenwary
