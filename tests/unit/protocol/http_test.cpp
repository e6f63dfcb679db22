/*
 * Tests the HTTP layer used over the connection. serverHTTP.ReceiveRequest parses a request from a
 * Reader, and SendResponse writes a Response to a Writer. clientHTTP.SendRequest writes a request,
 * and responseDeserializeRaw reads a reply. Most tests compare exact wire bytes. The parsing tests
 * send the same wire again in small pieces through TrickleReader, so results must not depend on
 * where reads split the input.
 */
#include "common/protocol/http.h"

#include <gtest/gtest.h>

#include <cstring>

#include "common/protocol/exception.h"
#include "tests/support/trickle_reader.h"

namespace fenwary::protocol::http {
namespace {

using testsupport::TrickleReader;

// Feeds the wire to the parser in pieces of `step` bytes. The default of 1 MiB hands over the
// whole wire at once.
Result<RequestPtr> Parse(const std::string& wire, size_t step = 1 << 20) {
  auto out = std::make_shared<StringWriter>();
  serverHTTP s(std::make_shared<TrickleReader>(wire, step), out);
  return s.ReceiveRequest();
}

// Sends a response into an in-memory writer and returns the bytes written. The empty reader is
// never read from.
std::string Wire(Response& r) {
  auto out = std::make_shared<StringWriter>();
  serverHTTP s(NewBytesReader(""), out);
  EXPECT_FALSE(s.SendResponse(r));
  return out->str();
}

std::string BodyOf(const ReaderPtr& r) {
  if (!r) return "<none>";
  return ReadAll(*r).value();
}

TEST(ReceiveRequestTest, RequestLineWithQueryAndNoHeaders) {
  // The query string stays in Path and is not split into Params.
  auto r = Parse("GET /stats?x=1 HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r.value()->Path, "/stats?x=1");
  EXPECT_TRUE(r.value()->Params.empty());
  EXPECT_EQ(r.value()->TransactionID, "");
  EXPECT_TRUE(r.value()->Headers.empty());
  EXPECT_EQ(r.value()->Body, nullptr);
}

TEST(ReceiveRequestTest, BodiesHeadersAndTargets) {
  struct Case {
    const char* name;
    std::string wire;
    std::string path, body;
  } cases[] = {
      {"content-length", "POST /reload HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", "/reload", "hello"},
      {"chunked", "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nWiki\r\n5\r\npedia\r\n0\r\n\r\n", "/x",
       "Wikipedia"},
      {"chunked, empty", "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "/x", "<none>"},
      {"chunked, trailer", "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\nT: v\r\n\r\n", "/x",
       "a"},
      {"absolute form", "POST http://agent/p/q?a=b HTTP/1.1\r\n\r\n", "/p/q?a=b", "<none>"},
      {"escaped path kept", "GET /a%2Fb HTTP/1.0\r\n\r\n", "/a%2Fb", "<none>"},
      {"brackets kept", "POST /cmd/[1]/x] HTTP/1.1\r\n\r\n", "/cmd/[1]/x]", "<none>"},
      {"other bytes escaped", "POST /a\"b{c} HTTP/1.1\r\n\r\n", "/a%22b%7Bc%7D", "<none>"},
      {"second request ignored", "GET /one HTTP/1.1\r\n\r\nGET /two HTTP/1.1\r\n\r\n", "/one", "<none>"},
  };
  // Small pieces split the last chunk from the blank line after it, which
  // once tripped an assertion inside the parser.
  for (const auto& c : cases) {
    // Steps of 1, 2, 3, 4 and 7 bytes move the read boundary through the request line, the headers
    // and the chunk framing. For example, the trailer case must still give body "a", with the
    // trailer line T: v dropped.
    for (size_t step : {size_t{1}, size_t{2}, size_t{3}, size_t{4}, size_t{7}, size_t{1} << 20}) {
      auto r = Parse(c.wire, step);
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().Text();
      EXPECT_EQ(r.value()->Path, c.path) << c.name;
      EXPECT_EQ(BodyOf(r.value()->Body), c.body) << c.name;
    }
  }
}

// Header names are changed to canonical case when parsed, and repeated names keep all their values
// in the order they came.
TEST(ReceiveRequestTest, HeaderNamesAreCanonicalAndRepeatsKept) {
  auto r = Parse(
      "POST /p HTTP/1.1\r\ncontent-TYPE: text/json\r\nx-request-id: abc\r\nkestrune-plugin-broker-path: a\r\n"
      "Kestrune-Plugin-Broker-Path: b\r\n\r\n");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  const auto& h = r.value()->Headers;
  EXPECT_EQ(h.GetKeyValue("Content-Type"), "text/json");
  // Lookups match case exactly, so the raw spelling from the wire finds nothing.
  EXPECT_EQ(h.GetKeyValue("content-TYPE"), "");
  EXPECT_EQ(h.GetKeyValues("Kestrune-Plugin-Broker-Path"), (std::vector<std::string>{"a", "b"}));
  // An incoming request id is a header only.
  EXPECT_EQ(h.GetKeyValue("X-Request-Id"), "abc");
  // An incoming X-Request-Id is not copied into TransactionID.
  EXPECT_EQ(r.value()->TransactionID, "");
}

TEST(ReceiveRequestTest, EndOfStreamBeforeAnyByteIsNotAParseError) {
  auto r = Parse("");
  ASSERT_FALSE(r.ok());
  // An empty stream gives an end-of-stream error, which callers can tell apart from a parse error.
  EXPECT_TRUE(IsEndOfStream(r.error()));
}

TEST(ReceiveRequestTest, MalformedOrTruncatedRequestsFail) {
  // One byte over kMaxRequestBody, both in the declared length and in the body actually sent.
  std::string big = "POST /p HTTP/1.1\r\nContent-Length: " + std::to_string(kMaxRequestBody + 1) + "\r\n\r\n" +
                    std::string(kMaxRequestBody + 1, 'a');
  std::string bigChunked = "POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  // 300 chunks of hex 1000, which is 4096 bytes each, 1,228,800 bytes in all. This case expects
  // that total to be over the body limit even though no single chunk is.
  for (int i = 0; i < 300; ++i) bigChunked += "1000\r\n" + std::string(4096, 'b') + "\r\n";
  bigChunked += "0\r\n\r\n";
  struct Case {
    const char* name;
    std::string wire;
  } cases[] = {
      {"garbage", "\x16\x03\x01 hello there\r\n\r\n"},
      {"no version", "GET /x\r\n\r\n"},
      {"truncated head", "GET /x HTTP/1.1\r\nHost: a"},
      {"truncated body", "POST /x HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc"},
      {"bad chunk", "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"},
      {"cut after the last chunk", "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r"},
      {"cut inside a chunk", "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab"},
      {"relative target", "GET stats HTTP/1.1\r\n\r\n"},
      {"bad escape", "GET /a%zz HTTP/1.1\r\n\r\n"},
      {"body over limit", big},
      {"chunked body over limit", bigChunked},
      {"huge header", "GET /x HTTP/1.1\r\nX-Big: " + std::string(64 * 1024, 'h') + "\r\n\r\n"},
  };
  for (const auto& c : cases) {
    for (size_t step : {size_t{1}, size_t{4}, size_t{1} << 20}) {
      // One-byte steps are skipped for wires over 4096 bytes, so the large cases run only with
      // 4-byte pieces and with the whole wire at once.
      if (step == 1 && c.wire.size() > 4096) continue;
      auto r = Parse(c.wire, step);
      ASSERT_FALSE(r.ok()) << c.name;
      // Once any byte has arrived, a truncated request is a parse error, not end of stream.
      EXPECT_FALSE(IsEndOfStream(r.error())) << c.name;
      EXPECT_FALSE(r.error().Text().empty()) << c.name;
    }
  }
}

TEST(ReceiveRequestTest, ReadFailureIsReturned) {
  // A reader that always fails. Its error text must come back from ReceiveRequest unchanged.
  struct Broken : Reader {
    Result<size_t> Read(char*, size_t) override { return Error::New("read: connection reset by peer"); }
  };
  serverHTTP s(std::make_shared<Broken>(), std::make_shared<StringWriter>());
  auto r = s.ReceiveRequest();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "read: connection reset by peer");
}

TEST(SendResponseTest, ReloadReplyIsByteExact) {
  Response r;
  r.Headers.SetKeyValue("Content-Type", "text/json");
  r.Body = NewBytesReader("RELOADED");
  // Status 200 is the default. Connection: close comes first, then the set headers, then
  // X-Request-Id filled from the empty TransactionID. No Content-Length is added.
  EXPECT_EQ(Wire(r),
            "HTTP/1.1 200 OK\r\n"
            "Connection: close\r\n"
            "Content-Type: text/json\r\n"
            "X-Request-Id: \r\n"
            "\r\n"
            "RELOADED");
}

// Headers are written in name order, one line per value. X-Request-Id always takes TransactionID,
// and a caller-set Content-Length is dropped. A name with a space or CR LF is left out. In values,
// each CR and LF becomes a space and outer blanks are trimmed, so "  two\r\nInjected: yes  "
// becomes "two  Injected: yes". Empty values are kept.
TEST(SendResponseTest, HeadersSortedOneLinePerValueEmptyKeptValuesCleaned) {
  Response r;
  r.Status = 200;
  r.TransactionID = "tx-1";
  r.Headers.SetKeyValue("X-Request-Id", "replaced");
  r.Headers.SetKeyValue("Kestrune-Plugin-Persist-Data", "true");
  r.Headers.SetKeyValue("Kestrune-Plugin-Broker-Path", "");
  r.Headers.SetKeyValue("Content-Type", "text/json");
  r.Headers.SetKeyValues("Kestrune-Multi", {"one", "  two\r\nInjected: yes  "});
  r.Headers.SetKeyValue("Content-Length", "99");
  r.Headers.SetKeyValue("Bad Name\r\nX", "v");
  EXPECT_EQ(Wire(r),
            "HTTP/1.1 200 OK\r\n"
            "Connection: close\r\n"
            "Content-Type: text/json\r\n"
            "Kestrune-Multi: one\r\n"
            "Kestrune-Multi: two  Injected: yes\r\n"
            "Kestrune-Plugin-Broker-Path: \r\n"
            "Kestrune-Plugin-Persist-Data: true\r\n"
            "X-Request-Id: tx-1\r\n"
            "\r\n");
}

// SetError turns a 500 into a text/plain reply. The code goes in Kestrune-Plugin-Error-Code, the
// body starts with the %+v detail (code, then frames), and the earlier body RELOADED is added at
// the end in Base64.
TEST(SendResponseTest, ErrorReplyCarriesDetailAndOldBodyInBase64) {
  Response r;
  r.Headers.SetKeyValue("Content-Type", "text/json");
  r.Body = NewBytesReader("RELOADED");
  r.SetError(500, exception::New("ErrGatewayMsgListener", Error::New("bad method")));
  std::string wire = Wire(r);
  const std::string head =
      "HTTP/1.1 500 Internal Server Error\r\n"
      "Connection: close\r\n"
      "Content-Type: text/plain\r\n"
      "Kestrune-Plugin-Error-Code: ErrGatewayMsgListener\r\n"
      "X-Request-Id: \r\n"
      "\r\n"
      "ErrGatewayMsgListener\n\t\t";
  EXPECT_EQ(wire.substr(0, head.size()), head) << wire;
  const std::string tail = "bad method\n\nContent (Base64 Encoded):\nUkVMT0FERUQ=";
  ASSERT_GE(wire.size(), tail.size());
  EXPECT_EQ(wire.substr(wire.size() - tail.size()), tail) << wire;
}

// For a plain error the code header and the body are both its text. An empty Error adds no content
// type, no code and no body.
TEST(SendResponseTest, ErrorReplyWithoutBodyOrCause) {
  Response plain;
  plain.SetError(500, Error::New("boom"));
  EXPECT_EQ(Wire(plain),
            "HTTP/1.1 500 Internal Server Error\r\nConnection: close\r\nContent-Type: text/plain\r\n"
            "Kestrune-Plugin-Error-Code: boom\r\nX-Request-Id: \r\n\r\nboom");
  Response noCause;
  noCause.SetError(500, Error());
  EXPECT_EQ(Wire(noCause), "HTTP/1.1 500 Internal Server Error\r\nConnection: close\r\nX-Request-Id: \r\n\r\n");
}

// The writer's error comes back from SendResponse unchanged.
TEST(SendResponseTest, WriteFailureIsReturned) {
  struct Broken : Writer {
    Error Write(std::string_view) override { return Error::New("write: broken pipe"); }
  };
  serverHTTP s(NewBytesReader(""), std::make_shared<Broken>());
  Response r;
  EXPECT_EQ(s.SendResponse(r).Text(), "write: broken pipe");
}

// The request is always a POST. Host (empty) and User-Agent come first. Content-Length is counted
// from the body, here 3 bytes for "{}\n", and the other headers follow in name order.
TEST(ClientTest, RequestWireForm) {
  Request req;
  req.Path = "/errors";
  req.Headers.SetKeyValue("User-Agent", "longRunningPlugin");
  req.Headers.SetKeyValue("X-Request-Id", "GATEWAY-PLUGIN");
  req.Headers.SetKeyValue("Content-Type", "text/json");
  req.Headers.SetKeyValue("Kestrune-Plugin-Broker-Path", "");
  req.Body = NewBytesReader("{}\n");
  auto out = std::make_shared<StringWriter>();
  clientHTTP c(out, NewBytesReader(""));
  ASSERT_FALSE(c.SendRequest(req));
  EXPECT_EQ(out->str(),
            "POST /errors HTTP/1.1\r\n"
            "Host: \r\n"
            "User-Agent: longRunningPlugin\r\n"
            "Content-Length: 3\r\n"
            "Content-Type: text/json\r\n"
            "Kestrune-Plugin-Broker-Path: \r\n"
            "X-Request-Id: GATEWAY-PLUGIN\r\n"
            "\r\n"
            "{}\n");
}

TEST(ClientTest, TargetMustBeOriginForm) {
  // Empty, relative, absolute, space, CR LF and embedded NUL targets are all refused. The NUL case
  // is built with an explicit length of 3 so the NUL stays in the string.
  for (std::string bad : std::vector<std::string>{"", "errors", "http://x/errors", "/a b", "/a\r\nX: y", std::string("/a\0", 3)}) {
    Request req;
    req.Path = bad;
    auto out = std::make_shared<StringWriter>();
    clientHTTP c(out, NewBytesReader(""));
    EXPECT_TRUE(c.SendRequest(req)) << bad;
    // A refused request writes no bytes at all.
    EXPECT_EQ(out->str(), "") << bad;
  }
}

// The body is read by Content-Length (bytes after it are left unread, so EXTRA is ignored), by
// chunking, or until the stream ends. A reply's TransactionID is taken from its X-Request-Id
// header, whatever its case.
TEST(ResponseReaderTest, BodyByLengthChunkingOrEndOfStream) {
  struct Case {
    const char* name;
    std::string wire;
    int status;
    std::string body, tx;
  } cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nx-request-id: t1\r\n\r\nokEXTRA", 200, "ok", "t1"},
      {"chunked", "HTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 201, "abc", ""},
      {"chunked, empty", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 200, "", ""},
      {"until close", "HTTP/1.1 500 Internal Server Error\r\n\r\nto the end", 500, "to the end", ""},
      {"no body", "HTTP/1.0 204 No Content\r\n\r\n", 204, "", ""},
  };
  for (const auto& c : cases) {
    for (size_t step : {1, 3, 4, 4096}) {
      auto r = responseDeserializeRaw(std::make_shared<TrickleReader>(c.wire, step));
      ASSERT_TRUE(r.ok()) << c.name << " step " << step << ": " << r.error().Text();
      EXPECT_EQ(r.value()->Status, c.status) << c.name;
      EXPECT_EQ(BodyOf(r.value()->Body), c.body) << c.name;
      EXPECT_EQ(r.value()->TransactionID, c.tx) << c.name;
    }
  }
}

TEST(ResponseReaderTest, MissingMalformedOrCutReplies) {
  // A stream with no bytes gives the error "unexpected EOF".
  auto none = responseDeserializeRaw(NewBytesReader(""));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Text(), "unexpected EOF");

  auto garbage = responseDeserializeRaw(NewBytesReader("nonsense\r\n\r\n"));
  EXPECT_FALSE(garbage.ok());
  // A reply with a bad status line gives an error and no value.
  EXPECT_FALSE(garbage.has_value());

  // Headers read, body cut short: the partial reply comes with the error.
  auto cut = responseDeserializeRaw(NewBytesReader("HTTP/1.1 200 OK\r\nContent-Length: 10\r\nA: b\r\n\r\nabc"));
  EXPECT_FALSE(cut.ok());
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(cut.value()->Status, 200);
  EXPECT_EQ(cut.value()->Headers.GetKeyValue("A"), "b");
}

// Header access matches case exactly. SetKeyValues and SetKeyValue replace all values for a name,
// GetKeyValue returns the first value, and a missing name gives "" or an empty list.
TEST(HeadersTest, ExactCaseAccess) {
  Headers h;
  h.SetKeyValue("Content-Type", "a");
  EXPECT_EQ(h.GetKeyValue("content-type"), "");
  EXPECT_TRUE(h.GetKeyValues("X").empty());
  h.SetKeyValues("Content-Type", {"b", "c"});
  EXPECT_EQ(h.GetKeyValue("Content-Type"), "b");
  h.SetKeyValue("Content-Type", "d");
  EXPECT_EQ(h.GetKeyValues("Content-Type"), std::vector<std::string>{"d"});
  EXPECT_EQ(CanonicalHeaderKey("x-REQUEST-id"), "X-Request-Id");
}

}  // namespace
}  // namespace fenwary::protocol::http
