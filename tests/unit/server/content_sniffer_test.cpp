// Content-type detection over the zero-padded 512-byte buffer the file
// handler sniffs.
#include <gtest/gtest.h>

#include "src/server/content_sniffer.h"

namespace fenwary::server {
namespace {

// One row of the detection table. The name only labels a failure.
struct SniffCase {
  std::string name;
  std::string data;
  bool padded;  // zero-filled to 512 bytes like a short file
  std::string want;
};

// Fills with NUL bytes up to kSniffLen, as the handler's fixed buffer is for a short file. resize
// also cuts longer text down to kSniffLen.
std::string Padded(std::string s) {
  s.resize(kSniffLen, '\0');
  return s;
}

class SniffTest : public ::testing::TestWithParam<SniffCase> {};

// The padded flag changes verdicts. "hello text" alone is text/plain, but the same bytes followed
// by zero padding come out as application/octet-stream.
TEST_P(SniffTest, Detects) {
  const SniffCase& c = GetParam();
  EXPECT_EQ(DetectContentType(c.padded ? Padded(c.data) : c.data), c.want) << c.name;
}

using namespace std::string_literals;

// Rules the table pins: an empty input is text/plain. Blanks may come before the HTML and XML
// marks. An HTML tag name must end at a terminator, so "<htmlx>" stays plain text. A container
// header without a recognised brand, as in the ftyp case, falls back to application/octet-stream.
// One stray control byte makes a text binary, while tab, CR, LF, form feed and escape still count
// as text. The byte-order-mark cases name their charset in the returned type.
INSTANTIATE_TEST_SUITE_P(
    Table, SniffTest,
    ::testing::Values(
        SniffCase{"zip", "PK\x03\x04\x14\x00\x00\x00"s, true, "application/zip"},
        SniffCase{"ten bytes of text padded", "hello text", true, "application/octet-stream"},
        SniffCase{"ten bytes of text", "hello text", false, "text/plain; charset=utf-8"},
        SniffCase{"empty", "", false, "text/plain; charset=utf-8"},
        SniffCase{"html doctype", "  \n<!DOCTYPE html><html>", false, "text/html; charset=utf-8"},
        SniffCase{"html lower", "<html>", false, "text/html; charset=utf-8"},
        SniffCase{"html needs terminator", "<htmlx>", false, "text/plain; charset=utf-8"},
        SniffCase{"html comment", "<!-- x -->", false, "text/html; charset=utf-8"},
        SniffCase{"xml", "\t<?xml version=\"1.0\"?>", false, "text/xml; charset=utf-8"},
        SniffCase{"pdf", "%PDF-1.7\n", true, "application/pdf"},
        SniffCase{"postscript", "%!PS-Adobe-3.0", false, "application/postscript"},
        SniffCase{"utf-16be bom", "\xFE\xFF\x00h"s, false, "text/plain; charset=utf-16be"},
        SniffCase{"utf-16le bom", "\xFF\xFEh\x00"s, false, "text/plain; charset=utf-16le"},
        SniffCase{"utf-8 bom", "\xEF\xBB\xBFhi", true, "text/plain; charset=utf-8"},
        SniffCase{"png", "\x89PNG\r\n\x1a\n\0\0"s, true, "image/png"},
        SniffCase{"jpeg", "\xFF\xD8\xFF\xE0"s, true, "image/jpeg"},
        SniffCase{"gif", "GIF89a", true, "image/gif"},
        SniffCase{"webp", "RIFF\x10\x00\x00\x00WEBPVP8 "s, true, "image/webp"},
        SniffCase{"icon", "\x00\x00\x01\x00\x01\x00"s, true, "image/x-icon"},
        SniffCase{"wave", "RIFF\x24\x00\x00\x00WAVEfmt "s, true, "audio/wave"},
        SniffCase{"avi", "RIFF\x24\x00\x00\x00\x41VI LIST"s, true, "video/avi"},
        SniffCase{"mp3 id3", "ID3\x03\x00"s, true, "audio/mpeg"},
        SniffCase{"ogg", "OggS\x00\x02"s, true, "application/ogg"},
        SniffCase{"midi", "MThd\x00\x00\x00\x06\x00\x01"s, true, "audio/midi"},
        SniffCase{"mp4", "\x00\x00\x00\x18" "ftypisom\x00\x00\x02\x00" "isommp42"s, true,
                  "video/mp4"},
        SniffCase{"ftyp without mp4 brand", "\x00\x00\x00\x10" "ftypqt  \x00\x00\x00\x00"s, true,
                  "application/octet-stream"},
        SniffCase{"webm", "\x1A\x45\xDF\xA3\x9F"s, true, "video/webm"},
        SniffCase{"ttf", "\x00\x01\x00\x00\x00\x0F"s, true, "font/ttf"},
        SniffCase{"woff2", "wOF2\x00\x01"s, true, "font/woff2"},
        SniffCase{"eot", std::string(34, '\x01') + "LP", true, "application/vnd.ms-fontobject"},
        SniffCase{"gzip", "\x1F\x8B\x08\x00"s, true, "application/x-gzip"},
        SniffCase{"rar", "Rar!\x1A\x07\x00\xCF"s, true, "application/x-rar-compressed"},
        SniffCase{"rar5", "Rar!\x1A\x07\x01\x00"s, true, "application/x-rar-compressed"},
        SniffCase{"wasm", "\x00\x61\x73\x6D\x01"s, true, "application/wasm"},
        SniffCase{"binary byte", "abc\x01" "def"s, false, "application/octet-stream"},
        SniffCase{"text with esc and tabs", "a\tb\r\n\x1b[0m\x0c"s, false,
                  "text/plain; charset=utf-8"}));

// kSniffLen letters followed by ten NUL bytes still sniff as text. Bytes past kSniffLen are never
// looked at, even though zero padding within the window makes a text binary, as the padded case
// shows.
TEST(SniffTest, LooksAtTheFirst512BytesOnly) {
  std::string text(kSniffLen, 'a');
  EXPECT_EQ(DetectContentType(text + std::string(10, '\0')), "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace fenwary::server
