// The coded error value of the agent channel: a code word, an optional inner
// error, the call stack where it was made (at most 32 frames) and optional
// data. It is an ErrorDetail, so it travels as a fenwary::Error and the
// formatter renders it per verb:
//   %+v  the code, the data, every frame ("\t\t<function>\n\t<file>:<line>\n")
//        and the inner error's own detailed text;
//   %v   the same with only the first frame and the inner error's plain text;
//   %s   the code and a line feed;
//   other verbs print nothing.
// Immutable once made; safe to share between threads.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/runtime/error.h"

namespace fenwary::exception {

// Data values are shown in their text form.
using DataMap = std::map<std::string, std::string>;

class Exception : public ErrorDetail {
 public:
  // The code alone.
  virtual std::string Error() const = 0;
  virtual DataMap GetData() const = 0;
  virtual std::string GetErrorCode() const = 0;
  virtual fenwary::Error GetInnerError() const = 0;
};

// A coded error wrapping `inner` (may be empty). The stack starts at the
// caller of New.
fenwary::Error New(std::string code, fenwary::Error inner = {});
fenwary::Error NewWithData(std::string code, fenwary::Error inner, DataMap data);

// The Exception held by `err`, or null when it is not a coded error.
const Exception* As(const fenwary::Error& err);

}  // namespace fenwary::exception
