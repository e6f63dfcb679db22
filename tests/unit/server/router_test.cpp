// Route table: clean-path and trailing-slash redirects, subtree matching.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <string_view>

#include "src/server/router.h"

namespace fenwary::server {
namespace {

// A single row of the routing table. location is compared with the Location header only when
// status is 301, and routed is compared with the body otherwise.
struct RouteCase {
  std::string method;
  std::string path;
  std::string rawQuery;
  int status;
  std::string location;  // redirects (as the link shows it)
  std::string routed;    // which handler answered
};

class RouterTest : public ::testing::TestWithParam<RouteCase> {
 protected:
  static Handler Named(std::string name) {
    return [name](ResponseWriter& w, const Request&) { w.Write(name); };
  }
  // Patterns ending in '/' match their whole subtree. "/health" matches only itself, and "/"
  // catches every path that nothing else matches.
  Router MakeRouter() {
    Router rt;
    rt.Handle("/download/", Named("download"));
    rt.Handle("/file/", Named("file"));
    rt.Handle("/health", Named("health"));
    rt.Handle("/", Named("root"));
    return rt;
  }
};

TEST_P(RouterTest, Routes) {
  const RouteCase& c = GetParam();
  Router rt = MakeRouter();
  Request r;
  r.Method = c.method;
  r.Path = c.path;
  r.RawQuery = c.rawQuery;
  ResponseWriter w;
  rt.ServeHTTP(w, r);
  EXPECT_EQ(w.Status(), c.status);
  // A 301 must carry the expected Location. Only a GET also gets the HTML link body, with '&'
  // written as "&amp;".
  if (c.status == 301) {
    EXPECT_EQ(w.Headers().Get("Location"), c.location);
    if (c.method == "GET") {
      std::string link = c.location;
      // Only the first '&' is replaced; no row's location has more than one.
      if (size_t amp = link.find('&'); amp != std::string::npos) link.replace(amp, 1, "&amp;");
      EXPECT_EQ(w.Body(), "<a href=\"" + link + "\">Moved Permanently</a>.\n\n");
      EXPECT_EQ(w.Headers().Get("Content-Type"), "text/html; charset=utf-8");
    } else {
      // POST and HEAD redirects have an empty body.
      EXPECT_EQ(w.Body(), "");
    }
  } else {
    EXPECT_EQ(w.Body(), c.routed);
  }
}

// /health/ and /healthz fall to root because /health is exact. A subtree name without its slash
// redirects to the slashed form and keeps the query. An unclean path redirects to its cleaned form
// before any match, so "/file/data/dl/../../../etc/hosts" leaves /file/ entirely. "/a b" is
// already clean, while "//a b" redirects with the space escaped as %20.
INSTANTIATE_TEST_SUITE_P(
    Table, RouterTest,
    ::testing::Values(
        RouteCase{"GET", "/health", "", 200, "", "health"},
        RouteCase{"POST", "/health", "", 200, "", "health"},
        RouteCase{"GET", "/health/", "", 200, "", "root"},
        RouteCase{"GET", "/healthz", "", 200, "", "root"},
        RouteCase{"GET", "/file/", "", 200, "", "file"},
        RouteCase{"GET", "/file/data/dl/MD5/abc/pkg.dmg", "", 200, "", "file"},
        RouteCase{"GET", "/download/", "", 200, "", "download"},
        RouteCase{"GET", "/download/x/y", "", 200, "", "download"},
        RouteCase{"GET", "/", "", 200, "", "root"},
        RouteCase{"GET", "/a/b", "", 200, "", "root"},
        RouteCase{"GET", "/files", "", 200, "", "root"},
        // Subtree names without their slash.
        RouteCase{"GET", "/download", "", 301, "/download/", ""},
        RouteCase{"GET", "/file", "x=1&y=2", 301, "/file/?x=1&y=2", ""},
        RouteCase{"POST", "/file", "x=1&y=2", 301, "/file/?x=1&y=2", ""},
        RouteCase{"HEAD", "/download", "", 301, "/download/", ""},
        // Paths not in clean form.
        RouteCase{"GET", "//health", "", 301, "/health", ""},
        RouteCase{"GET", "/file//data/./dl/x", "", 301, "/file/data/dl/x", ""},
        RouteCase{"GET", "/file/data/dl/../../../etc/hosts", "q=1", 301, "/etc/hosts?q=1", ""},
        RouteCase{"GET", "/file/../file/x", "", 301, "/file/x", ""},
        RouteCase{"POST", "/a/./b/", "", 301, "/a/b/", ""},
        RouteCase{"GET", "/..", "", 301, "/", ""},
        RouteCase{"GET", "/a b", "", 200, "", "root"},
        RouteCase{"GET", "//a b", "", 301, "/a%20b", ""}));

// CleanPath adds a leading slash, keeps a trailing one, and resolves ".", ".." and repeated
// slashes. Empty input and "/./" both become "/".
TEST(CleanPathTest, KeepsTrailingSlashAndRoots) {
  EXPECT_EQ(CleanPath(""), "/");
  EXPECT_EQ(CleanPath("a/b"), "/a/b");
  EXPECT_EQ(CleanPath("/a/b/"), "/a/b/");
  EXPECT_EQ(CleanPath("/a//b/../c/."), "/a/c");
  EXPECT_EQ(CleanPath("/./"), "/");
}

TEST(RedirectTest, EscapesLinkTextAndKeepsChosenContentType) {
  Request r;
  r.Method = "GET";
  ResponseWriter w;
  // The link text HTML-escapes '<', '>', '&' and '"', and a 302 uses "Found" as its text.
  Redirect(w, r, "/file/a?x=<b>&y=\"", 302);
  EXPECT_EQ(w.Status(), 302);
  EXPECT_EQ(w.Body(), "<a href=\"/file/a?x=&lt;b&gt;&amp;y=&#34;\">Found</a>.\n\n");

  // When the caller has already set a Content-Type, Redirect writes no body, but it still sets
  // Location.
  ResponseWriter typed;
  typed.Headers().Set("Content-Type", "application/json");
  Redirect(typed, r, "/x", 302);
  EXPECT_EQ(typed.Body(), "");
  EXPECT_EQ(typed.Headers().Get("Location"), "/x");
}

// Escaping copies plain runs whole: every kind of byte, alone, at either
// end and between runs, must come out as the byte-at-a-time rules say.
TEST(EscapeTest, PathEscapingAndDecodingOfEveryByte) {
  // This is the reference escaper: ASCII letters, digits and the listed marks pass, and any other
  // byte becomes '%' and two uppercase hex digits. For example, a space (0x20) gives high nibble 2
  // and low nibble 0, so "%20".
  auto escaped = [](std::string_view s) {
    std::string want;
    for (unsigned char c : s) {
      const bool keep = std::isalnum(c) || std::string_view("-_.~/!$&'()*+,;=:@").find(c) != std::string_view::npos;
      if (keep) {
        want += static_cast<char>(c);
      } else {
        want += '%';
        want += "0123456789ABCDEF"[c >> 4];
        want += "0123456789ABCDEF"[c & 15];
      }
    }
    return want;
  };
  std::string all;
  // The string holds all 256 byte values once, in order, including the NUL byte.
  for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
  const std::string want = escaped(all);
  EXPECT_EQ(EscapePath(all), want);
  // Plain runs are measured eight bytes at a time: each byte at each place
  // of a path two words and more long.
  for (int c = 0; c < 256; ++c) {
    // A 20-byte path holds two 8-byte words and a 4-byte tail, so the odd byte is tried at every
    // place of each word and of the tail.
    for (size_t at = 0; at < 20; ++at) {
      std::string path(20, 'p');
      path[at] = static_cast<char>(c);
      ASSERT_EQ(EscapePath(path), escaped(path)) << c << " at " << at;
      // The in-place variant must give the same bytes as EscapePath.
      std::string inPlace = path;
      EscapePathInPlace(inPlace);
      ASSERT_EQ(inPlace, escaped(path)) << c << " at " << at;
    }
  }
  std::string back;
  // Decoding the escaped form of all 256 bytes must give back the original string exactly.
  ASSERT_TRUE(UnescapePath(want, back));
  EXPECT_EQ(back, all);
  for (std::string_view s : {"", "plain/path", "%", " x", "x ", "/a b/c%d"}) {
    ASSERT_TRUE(UnescapePath(EscapePath(s), back)) << s;
    EXPECT_EQ(back, s);
  }
  // These are all refused: a lone '%', a truncated escape, non-hex digits, and "%%41", whose first
  // '%' is followed by "%4".
  for (std::string_view bad : {"%", "a%4", "%zz", "ab%4g", "%%41"}) EXPECT_FALSE(UnescapePath(bad, back)) << bad;
  // Hex digits are accepted in either case, and an escaped slash decodes to a real '/'.
  ASSERT_TRUE(UnescapePath("%41b%2f%2F", back));
  EXPECT_EQ(back, "Ab//");
}

// Printable and HTML-plain runs are measured a word at a time: each byte
// value, at each place of a location two words and more long, is escaped
// as alone, in the Location and in the link.
TEST(RedirectTest, LocationEscapesEveryByteAtEveryPlace) {
  for (int c = 0; c < 256; ++c) {
    for (size_t at = 0; at < 20; ++at) {
      std::string url(20, 'u');
      url[at] = static_cast<char>(c);
      std::string want = url.substr(0, at);
      // In Location, bytes below 0x21 (control characters and space) and 0x7F and above are
      // percent-escaped; every other byte is copied as is.
      if (c < 0x21 || c >= 0x7f) {
        want += '%';
        want += "0123456789ABCDEF"[c >> 4];
        want += "0123456789ABCDEF"[c & 15];
      } else {
        want += static_cast<char>(c);
      }
      want += url.substr(at + 1);
      // The link is built from the raw URL, not from the Location. Only & ' < > " are
      // HTML-escaped, so a space stays a space in the link.
      std::string link = url.substr(0, at);
      switch (c) {
        case '&': link += "&amp;"; break;
        case '\'': link += "&#39;"; break;
        case '<': link += "&lt;"; break;
        case '>': link += "&gt;"; break;
        case '"': link += "&#34;"; break;
        default: link += static_cast<char>(c);
      }
      link += url.substr(at + 1);
      Request r;
      r.Method = "GET";
      ResponseWriter w;
      Redirect(w, r, url, 302);
      ASSERT_EQ(w.Headers().Get("Location"), want) << c << " at " << at;
      ASSERT_EQ(w.Body(), "<a href=\"" + link + "\">Found</a>.\n\n") << c << " at " << at;
    }
  }
}

// These rows cover an empty URL, URLs made only of HTML-special characters, and multibyte UTF-8,
// which is escaped byte by byte: "\xc3\xa9" becomes "%C3%A9".
TEST(RedirectTest, LocationEscapesNonASCIIAndLinkEscapesHTMLAtRunEdges) {
  struct {
    std::string url, location, link;
  } cases[] = {
      {"", "", ""},
      {"/plain", "/plain", "/plain"},
      {"&", "&", "&amp;"},
      {"<>a\"'", "<>a\"'", "&lt;&gt;a&#34;&#39;"},
      {"a b\x01\x7f\xc3\xa9z", "a%20b%01%7F%C3%A9z", "a b\x01\x7f\xc3\xa9z"},
      {"\x80", "%80", "\x80"},
  };
  for (const auto& c : cases) {
    Request r;
    r.Method = "GET";
    ResponseWriter w;
    Redirect(w, r, c.url, 302);
    EXPECT_EQ(w.Headers().Get("Location"), c.location) << c.url;
    EXPECT_EQ(w.Body(), "<a href=\"" + c.link + "\">Found</a>.\n\n") << c.url;
  }
}

}  // namespace
}  // namespace fenwary::server
