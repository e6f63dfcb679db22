/*
 * Handles HTTP/1.1 framing for the agent channel over protocol Readers and Writers. Incoming
 * messages are parsed by Beast through ReaderStream, fed by ReadMessage, then copied into Request
 * or Response objects with canonical header keys and a normalised target. Outgoing messages are
 * built as text by hand. The server writes a status line, "Connection: close" and sorted, cleaned
 * headers, then streams the body until its end. The client sends a POST with Host, User-Agent and
 * Content-Length, then the other headers and the whole body. A reader's own error is returned in
 * place of Beast's message.
 */
#include "common/protocol/http.h"

#include <algorithm>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include "common/runtime/strfmt.h"
#include "common/runtime/text.h"

namespace fenwary::protocol::http {
namespace net = boost::asio;
namespace bhttp = boost::beast::http;
using boost::system::error_code;

namespace {

// Lets Beast read from a protocol Reader. A failure of the reader is kept so
// that its own text reaches the caller.
class ReaderStream {
 public:
  explicit ReaderStream(Reader& r) : r_(r) {}

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, error_code& ec) {
    // Each call fills only the first non-empty buffer with one Read; a sequence of only empty
    // buffers returns 0 with no error.
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers); ++it) {
      net::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      auto n = r_.Read(static_cast<char*>(b.data()), b.size());
      if (!n.ok()) {
        failure = n.error();
        ec = net::error::connection_aborted;
        return 0;
      }
      // A Read of 0 is end of stream, which Beast sees as eof.
      if (*n == 0) {
        ec = net::error::eof;
        return 0;
      }
      ec = {};
      return *n;
    }
    ec = {};
    return 0;
  }

  // Throwing form of the synchronous read-stream interface; ReadMessage uses the error-code form.
  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers) {
    error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // Set when the Reader failed; ParseFailure and ReceiveRequest prefer it to Beast's code.
  Error failure;

 private:
  Reader& r_;
};

// Line breaks become blanks and surrounding white space goes, so a value can
// never start a new header line.
std::string CleanHeaderValue(std::string_view v) {
  // For example, " a\r\nb\t" becomes " a  b\t" and then "a  b".
  std::string s(v);
  for (char& c : s)
    if (c == '\n' || c == '\r') c = ' ';
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

// Header lines sorted by name, one per value; names in `exclude` and names
// that are not valid tokens are left out.
void AppendHeaderLines(std::string& out, const Headers& h, std::initializer_list<std::string_view> exclude) {
  // Pointers are sorted so values are not copied, and the output order is the same on every run.
  // Exclusion compares names exactly, case included.
  std::vector<const Headers::Map::value_type*> kvs;
  kvs.reserve(h.size());
  for (const auto& kv : h) {
    if (std::find(exclude.begin(), exclude.end(), kv.first) != exclude.end()) continue;
    if (!text::IsToken(kv.first)) continue;
    kvs.push_back(&kv);
  }
  std::sort(kvs.begin(), kvs.end(), [](auto* a, auto* b) { return a->first < b->first; });
  for (const auto* kv : kvs) {
    for (const auto& v : kv->second) {
      out += kv->first;
      out += ": ";
      out += CleanHeaderValue(v);
      out += "\r\n";
    }
  }
}

// OR-ing 0x20 folds ASCII upper case to lower, so 'F' (0x46) becomes 'f'.
bool IsHex(char c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }

// Bytes a path keeps as they are; the rest are percent-encoded. "[" and
// "]" stay as written: command paths are compared with the configured text.
bool PathByteOK(unsigned char c) {
  // '%' is kept so escapes already in the path are not escaped again; ValidEscapes has checked
  // them first.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  if (c >= '0' && c <= '9') return true;
  switch (c) {
    case '-': case '.': case '_': case '~': case '!': case '$': case '&': case '\'': case '(':
    case ')': case '*': case '+': case ',': case ';': case '=': case ':': case '@': case '/':
    case '%': case '[': case ']':
      return true;
    default:
      return false;
  }
}

bool ValidEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // A '%' needs two more bytes: "%41" passes, while "%4" and a trailing "%" fail.
    if (i + 2 >= s.size()) return false;
    if (!IsHex(s[i + 1]) || !IsHex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

// The request target in normal form: path (escaped) then "?" and the query.
Result<std::string> RequestURI(std::string_view target) {
  if (target == "*") return std::string("*");
  std::string_view rest = target;
  // A target that does not start with '/' must be absolute: a scheme that starts with a letter and
  // holds only letters, digits, '+', '-' or '.', then "://". The authority is dropped, keeping
  // everything from the first '/' or '?'.
  if (rest.empty() || rest.front() != '/') {
    // Absolute form: scheme "://" authority path-and-query.
    size_t colon = rest.find("://");
    bool schemeOK = colon != std::string_view::npos && colon > 0 &&
                    std::isalpha(static_cast<unsigned char>(rest[0])) &&
                    std::all_of(rest.begin(), rest.begin() + static_cast<long>(colon), [](char c) {
                      return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
                    });
    if (!schemeOK) return Errorf("parse %q: invalid URI for request", target);
    rest.remove_prefix(colon + 3);
    size_t slash = rest.find_first_of("/?");
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  std::string_view path = rest, query;
  bool hasQuery = false;
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    path = rest.substr(0, q);
    query = rest.substr(q + 1);
    hasQuery = true;
  }
  // The query is kept as written, without checks or escaping.
  if (!ValidEscapes(path)) return Errorf("parse %q: invalid URL escape", target);
  static constexpr char kHexUpper[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    if (PathByteOK(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHexUpper[c >> 4];
      // Upper-case hex: a space (0x20) becomes "%20".
      out += kHexUpper[c & 0xF];
    }
  }
  if (out.empty()) out = "/";
  if (hasQuery) {
    out += '?';
    out.append(query);
  }
  return out;
}

std::string StatusLine(int code) {
  auto st = bhttp::int_to_status(static_cast<unsigned>(code));
  // Codes Beast does not know, or outside 100 to 999, get a generic reason. For example, 404 gives
  // "HTTP/1.1 404 Not Found" and 42 gives "HTTP/1.1 042 status code 42".
  std::string reason = (st == bhttp::status::unknown || code < 100 || code > 999)
                           ? "status code " + std::to_string(code)
                           : std::string(bhttp::obsolete_reason(st));
  char num[16];
  std::snprintf(num, sizeof num, "%03d", code);
  return std::string("HTTP/1.1 ") + num + " " + reason + "\r\n";
}

template <class Fields>
void CopyHeaders(const Fields& fields, Headers& out) {
  for (const auto& f : fields) {
    auto name = f.name_string();
    auto value = f.value();
    // Each field is added in turn, so a repeated name collects all its values under the canonical
    // key.
    out.AddKeyValue(CanonicalHeaderKey(std::string_view(name.data(), name.size())),
                    std::string(value.data(), value.size()));
  }
}

// Beast 1.74 asserts when the last chunk of a chunked body reaches the
// parser in one read and the blank line after it in a later one. The unread
// rest of a chunked body is never shorter than "0\r\n\r\n", so the parser
// is handed a chunked body only once at least that much is buffered.
constexpr size_t kShortestChunkedRest = 5;

// Reads one message into `parser`, as bhttp::read does.
template <bool isRequest, class Body>
void ReadMessage(ReaderStream& stream, bhttp::parser<isRequest, Body>& parser, error_code& ec) {
  boost::beast::flat_buffer buffer;
  // needMore starts true so the parser is not fed before anything has been read.
  bool needMore = true;
  ec = {};
  while (!parser.is_done()) {
    const bool chunkedBody = parser.is_header_done() && parser.chunked();
    if (needMore || buffer.size() == 0 || (chunkedBody && buffer.size() < kShortestChunkedRest)) {
      // Reads at most kReadBufferSize bytes into the buffer's free space.
      size_t n = stream.read_some(buffer.prepare(kReadBufferSize), ec);
      buffer.commit(n);
      if (ec == net::error::eof) {
        ec = {};
        // End of stream before any byte counts as a clean end between messages. After some bytes,
        // put_eof lets a message delimited by the close finish; otherwise it reports a partial
        // message.
        if (!parser.got_some() && buffer.size() == 0) {
          ec = bhttp::error::end_of_stream;
          return;
        }
        // Bytes held back above are too few to end a chunked body, so the
        // parser's own "partial message" is the right answer for them.
        if (!parser.is_done()) parser.put_eof(ec);
        return;
      }
      if (ec) return;
      needMore = false;
      continue;
    }
    // put returns how many bytes it used; those leave the buffer.
    buffer.consume(parser.put(buffer.data(), ec));
    // need_more means the parser wants more bytes, so the next round reads before feeding it
    // again.
    if (ec == bhttp::error::need_more) {
      ec = {};
      needMore = true;
    } else if (ec) {
      return;
    }
  }
}

Error ParseFailure(const error_code& ec, const ReaderStream& stream) {
  if (stream.failure) return stream.failure;
  return Error::New(ec.message());
}

}  // namespace

bool IsOriginForm(std::string_view target) {
  // The target must start with '/' and hold only bytes 0x21 to 0x7E, so "/a b" and any control
  // byte are refused.
  return !target.empty() && target.front() == '/' && std::all_of(target.begin(), target.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7F;
  });
}

Result<RequestPtr> serverHTTP::ReceiveRequest() {
  // reqStream is replaced by a buffered reader over itself before parsing.
  reqStream = NewBufferedReader(reqStream, kReadBufferSize);
  ReaderStream stream(*reqStream);
  bhttp::request_parser<bhttp::string_body> parser;
  // A larger body stops parsing with Beast's body-limit error.
  parser.body_limit(kMaxRequestBody);
  error_code ec;
  ReadMessage(stream, parser, ec);
  if (ec) {
    // A clean end between requests without a reader failure is the caller's signal that the peer
    // has finished.
    if (ec == bhttp::error::end_of_stream && !stream.failure) return ErrEndOfStream();
    return ParseFailure(ec, stream);
  }
  auto& msg = parser.get();
  auto target = msg.target();
  auto path = RequestURI(std::string_view(target.data(), target.size()));
  if (!path.ok()) return path.error();
  auto req = std::make_shared<Request>();
  req->Path = std::move(path.value());
  CopyHeaders(msg, req->Headers);
  // An empty body leaves req->Body as it was.
  if (!msg.body().empty()) req->Body = NewBytesReader(std::move(msg.body()));
  return req;
}

Error serverHTTP::SendResponse(Response& response) {
  // A copy, so adding the request ID does not change the caller's response.
  Headers h = response.Headers;
  h.SetKeyValue(kHeaderRequestID, response.TransactionID);
  std::string head = StatusLine(response.Status);
  head += "Connection: close\r\n";
  // The reply ends with the connection, so no length or coding is written.
  AppendHeaderLines(head, h, {"Content-Length", "Transfer-Encoding", "Trailer"});
  head += "\r\n";
  // The head is fully written before any body byte.
  if (auto err = resStream->Write(head)) return err;
  if (!response.Body) return {};
  char buf[4096];
  // The body is copied in 4096-byte pieces until Read returns 0. A read or write error ends the
  // reply partway, after the head has already gone out.
  for (;;) {
    auto n = response.Body->Read(buf, sizeof buf);
    if (!n.ok()) return n.error();
    if (*n == 0) return {};
    if (auto err = resStream->Write(std::string_view(buf, *n))) return err;
  }
}

Result<HTTPRequest> clientHTTP::CreateHTTPRequest(Request& request) {
  const std::string& target = request.Path;
  if (!IsOriginForm(target)) return Errorf("invalid request target %q: not in origin form", target);
  HTTPRequest out;
  out.Method = "POST";
  out.Target = target;
  out.Header = request.Headers;
  if (request.Body) {
    // The whole body is read here so its length can be sent as Content-Length.
    auto body = ReadAll(*request.Body);
    if (!body.ok()) return body.error();
    out.Body = std::move(body.value());
  }
  return out;
}

std::string clientHTTP::Serialize(const HTTPRequest& req) {
  std::string out;
  out.reserve(256 + req.Body.size());
  out += req.Method;
  out += ' ';
  out += req.Target;
  out += " HTTP/1.1\r\nHost: ";
  // Host comes from req.Host, not the header map. The map's Host and User-Agent are skipped below
  // so neither appears twice.
  out += CleanHeaderValue(req.Host);
  out += "\r\n";
  std::string ua = CleanHeaderValue(req.Header.GetKeyValue(kHeaderUserAgent));
  // The User-Agent line is sent only when the cleaned value is non-empty.
  if (!ua.empty()) {
    out += "User-Agent: ";
    out += ua;
    out += "\r\n";
  }
  out += "Content-Length: ";
  out += std::to_string(req.Body.size());
  out += "\r\n";
  AppendHeaderLines(out, req.Header, {"Host", "User-Agent", "Content-Length", "Transfer-Encoding", "Trailer"});
  out += "\r\n";
  out += req.Body;
  return out;
}

Error clientHTTP::SendRequest(Request& request) {
  auto req = CreateHTTPRequest(request);
  if (!req.ok()) return req.error();
  return reqStream->Write(Serialize(req.value()));
}

Result<ResponsePtr> clientHTTP::ReceiveResponse() { return responseDeserializeRaw(resStream); }

Result<ResponsePtr> responseDeserializeRaw(const ReaderPtr& reader) {
  auto buffered = NewBufferedReader(reader, kReadBufferSize);
  ReaderStream stream(*buffered);
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(kMaxResponseBody);
  error_code ec;
  ReadMessage(stream, parser, ec);
  // An error before the headers are complete returns no response; a bare end of stream becomes
  // "unexpected EOF".
  if (ec && !parser.is_header_done()) {
    if (ec == bhttp::error::end_of_stream && !stream.failure) return Error::New("unexpected EOF");
    return ParseFailure(ec, stream);
  }
  auto& msg = parser.get();
  auto resp = std::make_shared<Response>();
  resp->Status = static_cast<int>(msg.result_int());
  CopyHeaders(msg, resp->Headers);
  resp->TransactionID = resp->Headers.GetKeyValue(kHeaderRequestID);
  resp->Body = NewBytesReader(std::move(msg.body()));
  // An error after the headers still returns the status, headers and any body parsed so far,
  // together with the error.
  if (ec) return Result<ResponsePtr>(resp, ParseFailure(ec, stream));
  return resp;
}

}  // namespace fenwary::protocol::http
