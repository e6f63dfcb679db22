#include "common/runtime/crash.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace fenwary {

std::vector<void*> CaptureStack(int skip, int max) {
  std::vector<void*> buf(static_cast<size_t>(max + skip + 1));
  int n = backtrace(buf.data(), static_cast<int>(buf.size()));
  std::vector<void*> out;
  for (int i = skip + 1; i < n && static_cast<int>(out.size()) < max; ++i) out.push_back(buf[i]);
  return out;
}

std::string SymbolizeStack(const std::vector<void*>& frames) {
  std::string out;
  for (void* f : frames) {
    Dl_info info{};
    std::string fn = "?";
    std::string mod = "?";
    uintptr_t off = 0;
    if (dladdr(f, &info) != 0) {
      if (info.dli_sname != nullptr) {
        int status = 0;
        std::unique_ptr<char, void (*)(void*)> dem(
            abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status), std::free);
        fn = (status == 0 && dem) ? dem.get() : info.dli_sname;
      }
      if (info.dli_fname != nullptr) mod = info.dli_fname;
      off = reinterpret_cast<uintptr_t>(f) - reinterpret_cast<uintptr_t>(info.dli_fbase);
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, "%#lx", static_cast<unsigned long>(off));
    out += "\t\t" + fn + "\n\t" + mod + ":" + buf + "\n";
  }
  return out;
}

std::string StackTrace(int skip) { return SymbolizeStack(CaptureStack(skip + 1)); }

std::string CurrentExceptionText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s;
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace fenwary
