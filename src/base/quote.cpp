/*
 * Turns text into printable quoted or escaped forms. Quote and EscapeControls decode one UTF-8
 * character at a time from the front of their view, while QuoteTimeValue works byte by byte.
 * appendEscapedRune picks the escape for a character, asking IsPrint first, and appendHex writes
 * the digits of the numeric escapes.
 */
#include "base/quote.h"

#include "base/strings.h"

namespace velx::base {
namespace {

struct Range {
  char32_t lo, hi;
};

// Code points at or above U+0080 that are not printable (categories Cc, Cf, Co, Cs, Zs other than
// the ASCII space, Zl, Zp, and the noncharacters), in ascending order.
constexpr Range kNotPrint[] = {
    {0x0080, 0x00A0},   {0x00AD, 0x00AD},    {0x0600, 0x0605},   {0x061C, 0x061C},
    {0x06DD, 0x06DD},   {0x070F, 0x070F},    {0x0890, 0x0891},   {0x08E2, 0x08E2},
    {0x1680, 0x1680},   {0x180E, 0x180E},    {0x2000, 0x200F},   {0x2028, 0x202F},
    {0x205F, 0x206F},   {0x3000, 0x3000},    {0xD800, 0xF8FF},   {0xFDD0, 0xFDEF},
    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},    {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},  {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
};

constexpr char kHex[] = "0123456789abcdef";

// Writes exactly the given number of hex digits, highest first, with leading zeros: 0x1B in 2
// digits takes shift 4 for "1", then shift 0 for "b".
void appendHex(std::string& out, unsigned long value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

void appendEscapedRune(std::string& out, char32_t r, char quote) {
  // The quote and the backslash are printable, so they must be caught before the IsPrint test or
  // they would go out unescaped.
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (IsPrint(r)) {
    AppendRune(out, r);
    return;
  }
  // The short escapes: each control character here is followed by its letter.
  static constexpr std::string_view kShort = "\aa\bb\ff\nn\rr\tt\vv";
  // The cast keeps only the low byte, so U+2007 would match \a; the test r < ' ' rules that out.
  if (std::size_t at = kShort.find(static_cast<char>(r)); r < ' ' && at != kShort.npos) {
    out += '\\';
    out += kShort[at + 1];
    return;
  }
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    appendHex(out, r, 2);
  } else if (r < 0x10000) {
    out += "\\u";
    appendHex(out, r, 4);
  } else {
    out += "\\U";
    appendHex(out, r, 8);
  }
}

}  // namespace

bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r > 0x10FFFF) return false;
  // The mask ignores the plane and the lowest bit: 0x1FFFE and 0x1FFFF both give 0xFFFE.
  if ((r & 0xFFFE) == 0xFFFE) return false;  // U+xFFFE and U+xFFFF of every plane
  for (const Range& range : kNotPrint) {
    // The table ascends, so a range that starts above r ends the search: U+00B0 stops at 0x0600.
    if (r < range.lo) return true;
    if (r <= range.hi) return false;
  }
  return true;
}

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  while (!text.empty()) {
    DecodedRune d = DecodeRune(text);
    // Size 1 marks an invalid byte; a real U+FFFD in the text has the same rune but size 3.
    if (d.size == 1 && d.rune == kRuneError) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(text[0]), 2);
    } else {
      appendEscapedRune(out, d.rune, '"');
    }
    text.remove_prefix(d.size);
  }
  out += '"';
  return out;
}

std::string EscapeControls(std::string_view text, std::string_view keep) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    DecodedRune d = DecodeRune(text);
    const auto byte = static_cast<unsigned char>(text[0]);
    if (d.size == 1 && d.rune == kRuneError) {
      if (byte >= 0x80 && byte < 0xA0) {
        out += "\\x";
        appendHex(out, byte, 2);
      } else {
        out += text[0];
      }
    } else if (d.rune < ' ' && keep.find(static_cast<char>(d.rune)) != keep.npos) {
      out += text[0];
    } else if (d.rune < ' ' || (d.rune >= 0x7F && d.rune < 0xA0) ||
               (d.rune >= 0x202A && d.rune <= 0x202E) || (d.rune >= 0x2066 && d.rune <= 0x2069)) {
      // None of these characters is a quote or a backslash, so the quote argument has no effect
      // here.
      appendEscapedRune(out, d.rune, '"');
    } else {
      out.append(text.substr(0, d.size));
    }
    text.remove_prefix(d.size);
  }
  return out;
}

// Escapes bytes, not characters: "é" becomes \xc3\xa9 and a line feed \x0a.
std::string QuoteTimeValue(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      appendHex(out, c, 2);
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += ch;
  }
  out += '"';
  return out;
}

std::string QuoteRune(char32_t r) {
  if ((r >= 0xD800 && r <= 0xDFFF) || r > 0x10FFFF) r = kRuneError;
  std::string out = "'";
  appendEscapedRune(out, r, '\'');
  out += '\'';
  return out;
}

}  // namespace velx::base
