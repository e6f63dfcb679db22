// Crash guards for background tasks: run a body, catch whatever it throws,
// and hand the crash value and a stack trace to a handler.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

namespace fenwary {

// Up to `max` return addresses of the current thread, skipping `skip` frames.
std::vector<void*> CaptureStack(int skip, int max = 32);

// Function, source file and line of a return address, from the debug
// information; without it the module's path and line 0 stand in.
struct StackFrame {
  std::string function;
  std::string file;
  int line = 0;
};
StackFrame SymbolizeFrame(uintptr_t pc);
// Appends "\t\t<function>\n\t<file>:<line>\n" for one return address.
void AppendFrame(std::string& out, uintptr_t pc);
// AppendFrame for every frame.
std::string SymbolizeStack(const std::vector<void*>& frames);
// The current stack as text (the caller's frames).
std::string StackTrace(int skip = 1);

// Text of the exception in flight (call inside a catch block).
std::string CurrentExceptionText();

// Runs `body`; on any exception calls `onCrash(crashValue, stackTrace)`.
// Returns true when the body finished normally.
template <class Body, class OnCrash>
bool Guard(Body&& body, OnCrash&& onCrash) {
  try {
    body();
    return true;
  } catch (...) {
    std::string what = CurrentExceptionText();
    onCrash(what, StackTrace(1));
    return false;
  }
}

}  // namespace fenwary
