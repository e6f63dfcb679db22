/*
 * Gives a body its media type by trying a fixed, ordered table of signatures against its first
 * bytes and taking the first that matches. DetectContentType cuts the input to kSniffLen, finds
 * the first byte that is not whitespace once, and hands both to every signature. Each signature
 * kind (exact prefix, masked pattern, HTML tag, MP4 box, text) implements Match and returns ""
 * when it does not apply. Text comes last and accepts any body without a binary byte. When even
 * that fails, the result is "application/octet-stream".
 */
#include "src/server/content_sniffer.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace fenwary::server {

namespace {

using Bytes = std::string_view;

bool IsWhitespace(unsigned char b) {
  return b == '\t' || b == '\n' || b == '\x0c' || b == '\r' || b == ' ';
}

// Binary data bytes of the text test.
bool IsBinaryByte(unsigned char b) {
  // Whitespace bytes and 0x1b are left out of these ranges, so text with tabs or line breaks still
  // counts as text.
  return b <= 0x08 || b == 0x0b || (b >= 0x0e && b <= 0x1a) || (b >= 0x1c && b <= 0x1f);
}

bool IsTagTerminator(unsigned char b) { return b == ' ' || b == '>'; }

struct Signature {
  virtual ~Signature() = default;
  // Media type when `data` matches, "" otherwise. `firstNonWS` is the index
  // of the first byte that is not whitespace.
  virtual std::string_view Match(Bytes data, size_t firstNonWS) const = 0;
};

// Starts with `prefix` byte for byte.
struct Exact : Signature {
  Exact(Bytes p, std::string_view t) : prefix(p), type(t) {}
  std::string_view Match(Bytes data, size_t) const override {
    // The prefix must fit whole: a body shorter than the prefix never matches.
    return data.starts_with(prefix) ? type : std::string_view();
  }
  Bytes prefix;
  std::string_view type;
};

// (data & mask) == pattern over the pattern's length, optionally after
// leading whitespace.
struct Masked : Signature {
  Masked(Bytes m, Bytes p, bool skipWS, std::string_view t)
      : mask(m), pattern(p), skipWhitespace(skipWS), type(t) {}
  std::string_view Match(Bytes data, size_t firstNonWS) const override {
    // Only the XML entry skips whitespace. The others are anchored at byte 0.
    if (skipWhitespace) data.remove_prefix(firstNonWS);
    // Too short a body fails here before any byte is read past its end.
    if (data.size() < pattern.size()) return {};
    for (size_t i = 0; i < pattern.size(); ++i) {
      if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(mask[i])) !=
          static_cast<unsigned char>(pattern[i])) {
        return {};
      }
    }
    return type;
  }
  Bytes mask, pattern;
  bool skipWhitespace;
  std::string_view type;
};

// HTML tag: case-insensitive after leading whitespace, then a tag-terminating
// byte.
struct Html : Signature {
  explicit Html(Bytes t) : tag(t) {}
  std::string_view Match(Bytes data, size_t firstNonWS) const override {
    data.remove_prefix(firstNonWS);
    // One byte beyond the tag is needed for the terminator, so a body of exactly "<HTML" does not
    // match.
    if (data.size() < tag.size() + 1) return {};
    for (size_t i = 0; i < tag.size(); ++i) {
      unsigned char b = static_cast<unsigned char>(data[i]);
      const unsigned char want = static_cast<unsigned char>(tag[i]);
      // The case is folded only where the tag byte is a letter, so "<html" matches "<HTML" while
      // '!' and '-' in "<!--" compare exactly.
      if (want >= 'A' && want <= 'Z') b &= 0xDF;
      if (b != want) return {};
    }
    // "<ABBR" fails "<A" because 'B' is no terminator, and "<BR>" fails "<B" but then matches the
    // later "<BR".
    if (!IsTagTerminator(static_cast<unsigned char>(data[tag.size()]))) return {};
    return "text/html; charset=utf-8";
  }
  Bytes tag;
};

// ISO base media file with an "mp4" brand among its compatible brands.
struct Mp4 : Signature {
  std::string_view Match(Bytes data, size_t) const override {
    if (data.size() < 12) return {};
    const auto* b = reinterpret_cast<const unsigned char*>(data.data());
    // The box size is read big-endian from the first four bytes.
    const uint32_t boxSize = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) |
                             (uint32_t{b[2]} << 8) | uint32_t{b[3]};
    // The whole box must lie within the bytes looked at, at most kSniffLen, so a larger box is not
    // recognised. An odd size is refused too.
    if (data.size() < boxSize || boxSize % 4 != 0) return {};
    if (data.substr(4, 4) != "ftyp") return {};
    // Brands are 4-byte slots from offset 8 onward, but only their first 3 bytes are compared. For
    // a box size of 24, slots 8, 16 and 20 are checked. A box size of 0 passes the checks above
    // but tests no slot.
    for (uint32_t st = 8; st + 3 <= boxSize; st += 4) {
      if (st == 12) continue;  // minor version, not a brand
      if (data.substr(st, 3) == "mp4") return "video/mp4";
    }
    return {};
  }
};

// Text: no binary data byte anywhere.
struct Text : Signature {
  std::string_view Match(Bytes data, size_t firstNonWS) const override {
    // Leading whitespace is not binary anyway, so starting at firstNonWS changes nothing. An empty
    // body reaches this point and is reported as text.
    for (size_t i = firstNonWS; i < data.size(); ++i) {
      if (IsBinaryByte(static_cast<unsigned char>(data[i]))) return {};
    }
    return "text/plain; charset=utf-8";
  }
};

using namespace std::string_view_literals;

using SignatureList = std::vector<std::unique_ptr<const Signature>>;

const SignatureList& Signatures() {
  // Built once, on first use; C++ makes this initialisation thread-safe, and the table is only
  // read afterwards.
  static const SignatureList table = [] {
    SignatureList t;
    // HTML tags come first and the text test last: the first match wins, so moving entries changes
    // results. A body such as "<P>" would otherwise be taken as plain text.
    for (Bytes tag : {"<!DOCTYPE HTML"sv, "<HTML"sv, "<HEAD"sv, "<SCRIPT"sv, "<IFRAME"sv, "<H1"sv,
                      "<DIV"sv, "<FONT"sv, "<TABLE"sv, "<A"sv, "<STYLE"sv, "<TITLE"sv, "<B"sv,
                      "<BODY"sv, "<BR"sv, "<P"sv, "<!--"sv}) {
      t.push_back(std::make_unique<Html>(tag));
    }
    t.push_back(std::make_unique<Masked>("\xFF\xFF\xFF\xFF\xFF"sv, "<?xml"sv, true, "text/xml; charset=utf-8"));
    t.push_back(std::make_unique<Exact>("%PDF-"sv, "application/pdf"));
    t.push_back(std::make_unique<Exact>("%!PS-Adobe-"sv, "application/postscript"));
    // Byte order marks.
    t.push_back(std::make_unique<Exact>("\xFE\xFF"sv, "text/plain; charset=utf-16be"));
    t.push_back(std::make_unique<Exact>("\xFF\xFE"sv, "text/plain; charset=utf-16le"));
    t.push_back(std::make_unique<Exact>("\xEF\xBB\xBF"sv, "text/plain; charset=utf-8"));
    // Images.
    t.push_back(std::make_unique<Exact>("\x00\x00\x01\x00"sv, "image/x-icon"));
    t.push_back(std::make_unique<Exact>("\x00\x00\x02\x00"sv, "image/x-icon"));
    t.push_back(std::make_unique<Exact>("BM"sv, "image/bmp"));
    t.push_back(std::make_unique<Exact>("GIF87a"sv, "image/gif"));
    t.push_back(std::make_unique<Exact>("GIF89a"sv, "image/gif"));
    t.push_back(std::make_unique<Masked>("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
                           "RIFF\x00\x00\x00\x00WEBPVP"sv, false, "image/webp"));
    t.push_back(std::make_unique<Exact>("\x89PNG\x0D\x0A\x1A\x0A"sv, "image/png"));
    t.push_back(std::make_unique<Exact>("\xFF\xD8\xFF"sv, "image/jpeg"));
    // Audio and video.
    t.push_back(std::make_unique<Masked>("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
                           "FORM\x00\x00\x00\x00\x41IFF"sv, false, "audio/aiff"));
    t.push_back(std::make_unique<Masked>("\xFF\xFF\xFF"sv, "ID3"sv, false, "audio/mpeg"));
    t.push_back(std::make_unique<Masked>("\xFF\xFF\xFF\xFF\xFF"sv, "OggS\x00"sv, false, "application/ogg"));
    t.push_back(std::make_unique<Masked>("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "MThd\x00\x00\x00\x06"sv, false,
                           "audio/midi"));
    t.push_back(std::make_unique<Masked>("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
                           "RIFF\x00\x00\x00\x00\x41VI "sv, false, "video/avi"));
    t.push_back(std::make_unique<Masked>("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
                           "RIFF\x00\x00\x00\x00WAVE"sv, false, "audio/wave"));
    t.push_back(std::make_unique<Mp4>());
    t.push_back(std::make_unique<Exact>("\x1A\x45\xDF\xA3"sv, "video/webm"));
    // Fonts.
    t.push_back(std::make_unique<Masked>(
        "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
        "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
        "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
        "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv,
        false, "application/vnd.ms-fontobject"));
    t.push_back(std::make_unique<Exact>("\x00\x01\x00\x00"sv, "font/ttf"));
    t.push_back(std::make_unique<Exact>("OTTO"sv, "font/otf"));
    t.push_back(std::make_unique<Exact>("ttcf"sv, "font/collection"));
    t.push_back(std::make_unique<Exact>("wOFF"sv, "font/woff"));
    t.push_back(std::make_unique<Exact>("wOF2"sv, "font/woff2"));
    // Archives.
    t.push_back(std::make_unique<Exact>("\x1F\x8B\x08"sv, "application/x-gzip"));
    t.push_back(std::make_unique<Exact>("PK\x03\x04"sv, "application/zip"));
    t.push_back(std::make_unique<Exact>("Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"));
    t.push_back(std::make_unique<Exact>("Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"));
    t.push_back(std::make_unique<Exact>("\x00\x61\x73\x6D"sv, "application/wasm"));
    // This entry matches any body without a binary byte, so an entry placed after it is reached
    // only for binary data.
    t.push_back(std::make_unique<Text>());
    return t;
  }();
  return table;
}

}  // namespace

std::string DetectContentType(std::string_view data) {
  // The cut comes before the whitespace scan, so a body of 600 spaces gives a firstNonWS of 512.
  if (data.size() > kSniffLen) data = data.substr(0, kSniffLen);
  size_t firstNonWS = 0;
  while (firstNonWS < data.size() && IsWhitespace(static_cast<unsigned char>(data[firstNonWS]))) {
    ++firstNonWS;
  }
  // When no entry matches, the loop falls through to the octet-stream default.
  for (const auto& s : Signatures()) {
    if (std::string_view t = s->Match(data, firstNonWS); !t.empty()) return std::string(t);
  }
  return "application/octet-stream";
}

}  // namespace fenwary::server
