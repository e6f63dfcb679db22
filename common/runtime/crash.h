// Crash guards for background tasks: run a body, catch whatever it throws,
// and hand the crash value and a stack trace to a handler.
#pragma once

#include <exception>
#include <string>
#include <vector>

namespace fenwary {

// Up to `max` return addresses of the current thread, skipping `skip` frames.
std::vector<void*> CaptureStack(int skip, int max = 32);
// One line per frame: "\t<function>\n\t<module>+<offset>\n".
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
