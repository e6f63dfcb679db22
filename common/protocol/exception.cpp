/*
 * Builds coded errors. New and NewWithData record the stack with backtrace, trim it so it starts
 * at their caller, and wrap an exceptionImpl in a fenwary::Error. As gets the Exception interface
 * back from an Error's detail. exceptionImpl keeps the code, inner error, frames and data, and
 * Format renders them per verb.
 */
#include "common/protocol/exception.h"

#include <execinfo.h>

#include <memory>

#include "common/runtime/crash.h"
#include "common/runtime/strfmt.h"

namespace fenwary::exception {
namespace {

constexpr int kMaxFrames = 32;

class exceptionImpl final : public Exception {
 public:
  exceptionImpl(std::string code, fenwary::Error inner, std::vector<uintptr_t> callers, DataMap data)
      : errorCode(std::move(code)), inner(std::move(inner)), callers(std::move(callers)), data(std::move(data)) {}

  // Error, GetErrorCode, Text and Code all return the code word; GetData returns a copy of the
  // map.
  std::string Error() const override { return errorCode; }
  DataMap GetData() const override { return data; }
  std::string GetErrorCode() const override { return errorCode; }
  fenwary::Error GetInnerError() const override { return inner; }

  std::string Text() const override { return errorCode; }
  std::string Code() const override { return errorCode; }

  // The inner error is formatted with the same plus flag and followed by a line feed.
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
  // If `ra` is not found, starting at 1 drops buf[0], the address inside New itself.
  int from = 1;
  for (int i = 0; i < n; ++i) {
    if (buf[i] == ra) {
      from = i;
      break;
    }
  }
  std::vector<uintptr_t> out;
  // At most kMaxFrames are kept. With `ra` at index 2 and n = 36, entries 2 through 33 are kept.
  for (int i = from; i < n && static_cast<int>(out.size()) < kMaxFrames; ++i)
    out.push_back(reinterpret_cast<uintptr_t>(buf[i]));
  return out;
}

// Extra backtrace room so frames skipped before `ra` do not cut the kept stack below kMaxFrames.
constexpr int kCaptureSlack = 4;

}  // namespace

// noinline gives New a frame of its own, so return address 0 lies in its caller. The capture is
// written inline in both functions because a shared helper call would add a frame.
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

// dynamic_cast yields null both for a detail of another type and for no detail at all.
const Exception* As(const fenwary::Error& err) { return dynamic_cast<const Exception*>(err.detail()); }

}  // namespace fenwary::exception
