/*
 * Member bodies for header lookup, the text forms of requests and replies, turning a reply into an
 * error reply, and the shared end-of-stream error.
 */
#include "common/protocol/protocol.h"

#include "common/runtime/strfmt.h"
#include "common/runtime/text.h"

namespace fenwary::protocol {

std::string Headers::GetKeyValue(const HeaderKey& key) const {
  auto it = m_.find(key);
  // A name that was set to an empty value list reads as absent here.
  if (it == m_.end() || it->second.empty()) return {};
  return it->second.front();
}

std::vector<std::string> Headers::GetKeyValues(const HeaderKey& key) const {
  auto it = m_.find(key);
  if (it == m_.end()) return {};
  return it->second;
}

std::string Headers::ToString() const { return strfmt::ToText(m_); }

std::string Request::ToString() const {
  return strfmt::Format("{%s %v %v %v}", Path, Headers, Params, TransactionID);
}

std::string Response::ToString() const {
  return strfmt::Format("{%v %d %s}", Headers, Status, TransactionID);
}

void Response::SetError(ResponseStatus status, const Error& cause) {
  Status = status;
  // An empty cause changes only the status; the headers and the body stay as they are.
  if (!cause) return;
  Headers.SetKeyValue(kHeaderErrorCode, cause.Text());
  Headers.SetKeyValue(kHeaderContentType, "text/plain");
  std::string body = cause.Format('v', true);
  if (Body) {
    // Whatever of the old body can be read is kept; a read failure ends it.
    auto old = ReadAll(*Body);
    body += "\nContent (Base64 Encoded):\n";
    body += text::Base64(old.has_value() ? old.value() : std::string());
  }
  // The new body replaces the old reader, which has been read to its end by this point.
  Body = NewBytesReader(std::move(body));
}

const Error& ErrEndOfStream() {
  // This function-local static is built on first use, so every caller gets the same detail object
  // that IsEndOfStream compares against.
  static const Error eof = Error::New("EOF");
  return eof;
}

// Matching is by the identity of the detail object, not by its text, so only errors that carry the
// detail of ErrEndOfStream() count. An empty error with no detail never matches.
bool IsEndOfStream(const Error& err) { return err.detail() != nullptr && err.detail() == ErrEndOfStream().detail(); }

}  // namespace fenwary::protocol
