// Error and Result<T>: the one way operations report domain failures.
//
// An Error is either empty (no failure, the default) or holds an immutable,
// shared detail object. Copies are cheap and safe to pass between threads.
// Callers that branch on a failure ask its kind, never its text.
//
// Coded errors come in one form here: a plain error that also names a code
// word (`Coded`, `CodedText`), its text exactly as given. The agent channel's
// coded value with an inner error and a call stack (common/protocol/
// exception.h) plugs in by deriving from ErrorDetail and overriding the
// verb-specific renderings.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace fenwary {

// What went wrong, as far as a caller needs to tell failures apart.
enum class ErrorKind {
  kOther,
  kNotFound,      // the record or file asked for does not exist
  kStale,         // the caller's view is older than the stored state
  kOffline,       // the network or peer looks unreachable
  kIO,            // reading or writing a file or socket failed
  kInvalidInput,  // input from outside was refused
  kClosed,        // the channel or listener was closed
};

class ErrorDetail {
 public:
  virtual ~ErrorDetail() = default;
  // The error's text, as printed by "%v" and "%s" for plain errors.
  virtual std::string Text() const = 0;
  // A short code word; empty for plain errors.
  virtual std::string Code() const { return {}; }
  virtual ErrorKind Kind() const { return ErrorKind::kOther; }
  // Rendering for a printf verb ('v', 's', 'q', ...) with the '+' flag.
  virtual std::string Format(char verb, bool plus) const {
    (void)verb;
    (void)plus;
    return Text();
  }
};

class Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorDetail> d) : d_(std::move(d)) {}

  // A plain error whose text is `text`.
  static Error New(std::string text);
  static Error New(ErrorKind kind, std::string text);
  // A plain error whose Code() is `code` and whose text is `text`.
  static Error Coded(ErrorKind kind, std::string code, std::string text);

  // True when this holds a failure.
  explicit operator bool() const { return d_ != nullptr; }
  bool ok() const { return d_ == nullptr; }

  std::string Text() const { return d_ ? d_->Text() : std::string(); }
  std::string Code() const { return d_ ? d_->Code() : std::string(); }
  ErrorKind Kind() const { return d_ ? d_->Kind() : ErrorKind::kOther; }
  bool IsNotFound() const { return Kind() == ErrorKind::kNotFound; }
  bool IsStale() const { return Kind() == ErrorKind::kStale; }
  bool IsOffline() const { return Kind() == ErrorKind::kOffline; }
  bool IsIO() const { return Kind() == ErrorKind::kIO; }
  bool IsInvalidInput() const { return Kind() == ErrorKind::kInvalidInput; }
  bool IsClosed() const { return Kind() == ErrorKind::kClosed; }
  std::string Format(char verb, bool plus) const {
    return d_ ? d_->Format(verb, plus) : std::string("<nil>");
  }
  const ErrorDetail* detail() const { return d_.get(); }
  const std::shared_ptr<const ErrorDetail>& shared() const { return d_; }

 private:
  std::shared_ptr<const ErrorDetail> d_;
};

// "code message" joined as the logger joins them; kept as a plain error whose
// Code() reports the code word.
Error CodedText(std::string code, std::string message);

template <class T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error err) : err_(std::move(err)) {}    // NOLINT
  Result(T value, Error err) : value_(std::move(value)), err_(std::move(err)) {}

  bool ok() const { return !err_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return err_; }
  T& value() { return *value_; }
  const T& value() const { return *value_; }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T& operator*() { return *value_; }
  const T& operator*() const { return *value_; }
  bool has_value() const { return value_.has_value(); }
  T value_or(T other) const { return value_ ? *value_ : std::move(other); }

 private:
  std::optional<T> value_;
  Error err_;
};

}  // namespace fenwary
