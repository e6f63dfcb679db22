#include "common/protocol/exception.h"

#include <backtrace.h>
#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <cstdlib>
#include <memory>

#include "common/runtime/strfmt.h"

namespace fenwary::exception {
namespace {

constexpr int kMaxFrames = 32;

backtrace_state* SymbolState() {
  // One state for the process; libbacktrace keeps it thread-safe.
  static backtrace_state* state = backtrace_create_state(nullptr, 1, nullptr, nullptr);
  return state;
}

std::string Demangle(const char* name) {
  if (name == nullptr) return "unknown";
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> d(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  return (status == 0 && d) ? std::string(d.get()) : std::string(name);
}

struct FrameInfo {
  std::string function;
  std::string file;
  int line = 0;
};

// Function, file and line of a return address. The name comes from the
// symbol table (qualified), file and line from the debug information; without
// it the module's path and 0 stand in.
FrameInfo Symbolize(uintptr_t pc) {
  FrameInfo info;
  // A return address points after the call; the call itself is one byte back.
  uintptr_t at = pc - 1;
  if (auto* st = SymbolState()) {
    backtrace_syminfo(
        st, at,
        [](void* data, uintptr_t, const char* symname, uintptr_t, uintptr_t) {
          if (symname != nullptr) static_cast<FrameInfo*>(data)->function = Demangle(symname);
        },
        [](void*, const char*, int) {}, &info);
    backtrace_pcinfo(
        st, at,
        [](void* data, uintptr_t, const char* file, int line, const char* fn) -> int {
          auto* fi = static_cast<FrameInfo*>(data);
          if (file == nullptr) return 0;
          fi->file = file;
          fi->line = line;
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
  FrameInfo fi = Symbolize(pc);
  out += "\t\t";
  out += fi.function;
  out += "\n\t";
  out += fi.file;
  out += ':';
  out += std::to_string(fi.line);
  out += '\n';
}

class exceptionImpl final : public Exception {
 public:
  exceptionImpl(std::string code, fenwary::Error inner, std::vector<uintptr_t> callers, DataMap data)
      : errorCode(std::move(code)), inner(std::move(inner)), callers(std::move(callers)), data(std::move(data)) {}

  std::string Error() const override { return errorCode; }
  DataMap GetData() const override { return data; }
  std::string GetErrorCode() const override { return errorCode; }
  fenwary::Error GetInnerError() const override { return inner; }

  std::string Text() const override { return errorCode; }
  std::string Code() const override { return errorCode; }

  std::string Format(char verb, bool plus) const override {
    std::string out;
    if (verb == 's') {
      out = errorCode;
      out += '\n';
      return out;
    }
    if (verb != 'v') return out;
    out = errorCode;
    out += '\n';
    if (!data.empty()) {
      out += "\tdata-";
      out += strfmt::ToText(data);
      out += '\n';
    }
    if (plus) {
      for (uintptr_t pc : callers) AppendFrame(out, pc);
    } else if (!callers.empty()) {
      AppendFrame(out, callers.front());
    }
    if (inner) {
      out += inner.Format('v', plus);
      out += '\n';
    }
    return out;
  }

 private:
  std::string errorCode;
  fenwary::Error inner;
  std::vector<uintptr_t> callers;
  DataMap data;
};

// Frames from the caller of New on: the first one is the return address of
// New itself (`ra`), whatever wrappers (sanitizer interceptors) stand before.
[[gnu::always_inline]] inline std::vector<uintptr_t> Capture(void** buf, int n, void* ra) {
  int from = 1;
  for (int i = 0; i < n; ++i) {
    if (buf[i] == ra) {
      from = i;
      break;
    }
  }
  std::vector<uintptr_t> out;
  for (int i = from; i < n && static_cast<int>(out.size()) < kMaxFrames; ++i)
    out.push_back(reinterpret_cast<uintptr_t>(buf[i]));
  return out;
}

constexpr int kCaptureSlack = 4;

}  // namespace

[[gnu::noinline]] fenwary::Error New(std::string code, fenwary::Error inner) {
  void* buf[kMaxFrames + kCaptureSlack];
  int n = backtrace(buf, kMaxFrames + kCaptureSlack);
  auto callers = Capture(buf, n, __builtin_return_address(0));
  return fenwary::Error(
      std::make_shared<exceptionImpl>(std::move(code), std::move(inner), std::move(callers), DataMap{}));
}

[[gnu::noinline]] fenwary::Error NewWithData(std::string code, fenwary::Error inner, DataMap data) {
  void* buf[kMaxFrames + kCaptureSlack];
  int n = backtrace(buf, kMaxFrames + kCaptureSlack);
  auto callers = Capture(buf, n, __builtin_return_address(0));
  return fenwary::Error(
      std::make_shared<exceptionImpl>(std::move(code), std::move(inner), std::move(callers), std::move(data)));
}

const Exception* As(const fenwary::Error& err) { return dynamic_cast<const Exception*>(err.detail()); }

}  // namespace fenwary::exception
