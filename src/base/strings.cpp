/*
 * Decodes, encodes, measures, trims, splits and joins UTF-8 text. DecodeRune is the base: the
 * loops that walk characters read one from the front and cut off its size, which is at least 1 for
 * a text that is not empty, so they come to an end even on invalid bytes. An invalid byte is told
 * from a real U+FFFD by its size, 1 against 3. The trimming functions return views into the
 * caller's text, which must outlive them; splitting, joining and replacing return copies.
 */
#include "base/strings.h"

namespace velx::base {
namespace {

// Continuation bytes have 10 as their top two bits.
bool isContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Bytes from 0x80 up pass unchanged, so changing the case byte by byte cannot break a UTF-8
// sequence.
char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char asciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Splits after each UTF-8 character, at most n parts (n < 0: all).
std::vector<std::string> explode(std::string_view text, int n) {
  std::vector<std::string> parts;
  while (!text.empty()) {
    // After n - 1 single characters the rest goes in whole as the last part: "abc" with n = 2
    // gives "a" and "bc". SplitN has already dealt with n == 0.
    if (n > 0 && static_cast<int>(parts.size()) == n - 1) {
      parts.emplace_back(text);
      break;
    }
    std::size_t size = DecodeRune(text).size;
    parts.emplace_back(text.substr(0, size));
    text.remove_prefix(size);
  }
  return parts;
}

}  // namespace

// The first byte sets the length, the first payload bits and the range allowed for the second
// byte; each later byte adds six bits. On a failure the size is 1 whatever length was announced,
// so a caller resumes at the very next byte.
DecodedRune DecodeRune(std::string_view text) {
  if (text.empty()) return {kRuneError, 0};
  auto b0 = static_cast<unsigned char>(text[0]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t size = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // the range allowed for the second byte
  char32_t r = 0;
  // 0xC0 and 0xC1 could only begin overlong forms of ASCII characters, so they fall through to the
  // error below.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    size = 2;
    r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    size = 3;
    r = b0 & 0x0F;
    // A lower second byte would encode a value below U+0800, which has a two-byte form: E0 9F BF
    // would be U+07FF.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    size = 4;
    r = b0 & 0x07;
    // Likewise, a lower second byte here would give a value below U+10000, which fits in three
    // bytes.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return {kRuneError, 1};
  }
  // This must come before text[1] is read, as a sequence cut off at the end of the text has no
  // such byte.
  if (text.size() < size) return {kRuneError, 1};
  auto b1 = static_cast<unsigned char>(text[1]);
  if (b1 < lo || b1 > hi) return {kRuneError, 1};
  // For "é" (C3 A9) r is 3 from the first byte, and 3 << 6 | 0x29 gives 0xE9.
  r = (r << 6) | (b1 & 0x3F);
  for (std::size_t i = 2; i < size; ++i) {
    auto b = static_cast<unsigned char>(text[i]);
    if (!isContinuation(b)) return {kRuneError, 1};
    r = (r << 6) | (b & 0x3F);
  }
  return {r, size};
}

DecodedRune DecodeLastRune(std::string_view text) {
  if (text.empty()) return {kRuneError, 0};
  std::size_t end = text.size();
  auto last = static_cast<unsigned char>(text[end - 1]);
  if (last < 0x80) return {last, 1};
  // A character has at most four bytes, so the search for its first byte goes back no further than
  // that, however many continuation bytes precede.
  std::size_t limit = end >= 4 ? end - 4 : 0;
  std::size_t start = end - 1;
  while (start > limit && isContinuation(static_cast<unsigned char>(text[start]))) --start;
  DecodedRune d = DecodeRune(text.substr(start));
  // The character found must end exactly at the end of the text. In C3 A9 80 the search reaches
  // C3, whose character is two bytes long, so the last byte is a stray and is reported alone as
  // invalid.
  if (start + d.size != end) return {kRuneError, 1};
  return d;
}

void AppendRune(std::string& out, char32_t r) {
  // Replaced first, since the three-byte branch would otherwise encode a surrogate into bytes that
  // DecodeRune rejects.
  if ((r >= 0xD800 && r <= 0xDFFF) || r > 0x10FFFF) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    // The first byte carries the length mark and the top bits, the next ones six bits each: U+00E9
    // gives 0xC0 | 3 and 0x80 | 0x29, that is C3 A9.
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

std::string EncodeRune(char32_t r) {
  std::string out;
  AppendRune(out, r);
  return out;
}

namespace {

// Both ends belong to the range.
struct RuneRange {
  char32_t lo, hi;
};

// Characters that take no column of their own, in ascending order.
constexpr RuneRange kZeroWidth[] = {
    {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x05BF, 0x05BF}, {0x05C1, 0x05C2},
    {0x05C4, 0x05C5}, {0x05C7, 0x05C7}, {0x0610, 0x061A}, {0x064B, 0x065F}, {0x0670, 0x0670},
    {0x06D6, 0x06DC}, {0x06DF, 0x06E4}, {0x06E7, 0x06E8}, {0x06EA, 0x06ED}, {0x0900, 0x0902},
    {0x093A, 0x093A}, {0x093C, 0x093C}, {0x0941, 0x0948}, {0x094D, 0x094D}, {0x0951, 0x0957},
    {0x0E31, 0x0E31}, {0x0E34, 0x0E3A}, {0x0E47, 0x0E4E}, {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF},
    {0x200B, 0x200F}, {0x2060, 0x2064}, {0x20D0, 0x20FF}, {0x302A, 0x302D}, {0x3099, 0x309A},
    {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}, {0xFEFF, 0xFEFF}, {0xE0100, 0xE01EF},
};

// East Asian wide and full-width characters, in ascending order.
constexpr RuneRange kWide[] = {
    {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x23E9, 0x23EC},
    {0x23F0, 0x23F0},   {0x23F3, 0x23F3},   {0x25FD, 0x25FE},   {0x2614, 0x2615},
    {0x2648, 0x2653},   {0x267F, 0x267F},   {0x2693, 0x2693},   {0x26A1, 0x26A1},
    {0x26AA, 0x26AB},   {0x26BD, 0x26BE},   {0x26C4, 0x26C5},   {0x26CE, 0x26CE},
    {0x26D4, 0x26D4},   {0x26EA, 0x26EA},   {0x26F2, 0x26F3},   {0x26F5, 0x26F5},
    {0x26FA, 0x26FA},   {0x26FD, 0x26FD},   {0x2705, 0x2705},   {0x270A, 0x270B},
    {0x2728, 0x2728},   {0x274C, 0x274C},   {0x274E, 0x274E},   {0x2753, 0x2755},
    {0x2757, 0x2757},   {0x2795, 0x2797},   {0x27B0, 0x27B0},   {0x27BF, 0x27BF},
    {0x2B1B, 0x2B1C},   {0x2B50, 0x2B50},   {0x2B55, 0x2B55},   {0x2E80, 0x3029},
    {0x302E, 0x303E},   {0x3041, 0x3098},   {0x309B, 0x33FF},   {0x3400, 0x4DBF},
    {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},   {0xA960, 0xA97F},   {0xAC00, 0xD7A3},
    {0xF900, 0xFAFF},   {0xFE10, 0xFE19},   {0xFE30, 0xFE6F},   {0xFF00, 0xFF60},
    {0xFFE0, 0xFFE6},   {0x16FE0, 0x16FE4}, {0x17000, 0x18CFF}, {0x1B000, 0x1B2FF},
    {0x1F004, 0x1F004}, {0x1F0CF, 0x1F0CF}, {0x1F18E, 0x1F18E}, {0x1F191, 0x1F19A},
    {0x1F200, 0x1F251}, {0x1F300, 0x1F64F}, {0x1F680, 0x1F6FF}, {0x1F900, 0x1F9FF},
    {0x1FA70, 0x1FAFF}, {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
};

// Walks the table from its start and gives up at the first range that begins above r, so the
// ranges must stay in ascending order and must not overlap.
template <std::size_t N>
bool inRanges(char32_t r, const RuneRange (&ranges)[N]) {
  for (const RuneRange& range : ranges) {
    if (r < range.lo) return false;
    if (r <= range.hi) return true;
  }
  return false;
}

}  // namespace

std::size_t DisplayWidth(std::string_view text) {
  std::size_t width = 0;
  while (!text.empty()) {
    DecodedRune d = DecodeRune(text);
    // An invalid byte takes one column, as does a control character, which is in neither table.
    if (d.size == 1 && d.rune == kRuneError) {
      width += 1;
    } else if (inRanges(d.rune, kWide)) {
      // The two tables share no character, so the order of the tests does not matter. "a", U+4E2D
      // and U+0301 together take 1 + 2 + 0 = 3 columns.
      width += 2;
    } else if (!inRanges(d.rune, kZeroWidth)) {
      width += 1;
    }
    text.remove_prefix(d.size);
  }
  return width;
}

bool ValidUTF8(std::string_view text) {
  while (!text.empty()) {
    DecodedRune d = DecodeRune(text);
    if (d.rune == kRuneError && d.size == 1) return false;
    text.remove_prefix(d.size);
  }
  return true;
}

std::size_t RuneCount(std::string_view text) {
  std::size_t n = 0;
  while (!text.empty()) {
    text.remove_prefix(DecodeRune(text).size);
    ++n;
  }
  return n;
}

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimLeftSpace(std::string_view text) {
  while (!text.empty()) {
    DecodedRune d = DecodeRune(text);
    // A lone byte 0x85 or 0xA0 is invalid UTF-8, not the white-space character with that number,
    // so trimming stops at it.
    if (d.size == 1 && d.rune == kRuneError) break;
    if (!IsSpace(d.rune)) break;
    text.remove_prefix(d.size);
  }
  return text;
}

std::string_view TrimRightSpace(std::string_view text) {
  while (!text.empty()) {
    // Decoding from the end removes a multi-byte space whole: U+00A0 goes as its two bytes C2 A0.
    DecodedRune d = DecodeLastRune(text);
    if (d.size == 1 && d.rune == kRuneError) break;
    if (!IsSpace(d.rune)) break;
    text.remove_suffix(d.size);
  }
  return text;
}

std::string_view TrimSpace(std::string_view text) { return TrimRightSpace(TrimLeftSpace(text)); }

std::string_view Trim(std::string_view text, std::string_view cutset) {
  const std::size_t first = text.find_first_not_of(cutset);
  // The text is empty or consists of cutset bytes only. Past this point a byte to keep exists, so
  // the search from the end finds one too: "--a-" trimmed of "-" has both at index 2, which gives
  // length 1.
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(cutset) - first + 1);
}

std::string_view TrimPrefix(std::string_view text, std::string_view prefix) {
  if (HasPrefix(text, prefix)) text.remove_prefix(prefix.size());
  return text;
}

std::string_view TrimSuffix(std::string_view text, std::string_view suffix) {
  if (HasSuffix(text, suffix)) text.remove_suffix(suffix.size());
  return text;
}

bool HasPrefix(std::string_view text, std::string_view prefix) {
  // substr clamps the length, so a text shorter than the prefix simply compares unequal.
  return text.substr(0, prefix.size()) == prefix;
}

bool HasSuffix(std::string_view text, std::string_view suffix) {
  // The size test must come first, as the subtraction would wrap around for a text shorter than
  // the suffix.
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

std::string ToLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = asciiLower(c);
  return out;
}

std::string ToUpper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = asciiUpper(c);
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  }
  return true;
}

std::vector<std::string> SplitN(std::string_view text, std::string_view sep, int n) {
  if (n == 0) return {};
  // find would match an empty separator at position 0 and cut nothing off, so this case has its
  // own function.
  if (sep.empty()) return explode(text, n);
  std::vector<std::string> parts;
  // At most n - 1 cuts are made, which leaves room for the rest: "a,b,c" with n = 2 gives "a" and
  // "b,c".
  while (n < 0 || static_cast<int>(parts.size()) < n - 1) {
    std::size_t at = text.find(sep);
    if (at == std::string_view::npos) break;
    parts.emplace_back(text.substr(0, at));
    text.remove_prefix(at + sep.size());
  }
  // Added even when nothing is left, so "a," gives "a" and an empty part.
  parts.emplace_back(text);
  return parts;
}

std::vector<std::string> Split(std::string_view text, std::string_view sep) {
  return SplitN(text, sep, -1);
}

std::vector<std::string> Fields(std::string_view text) {
  std::vector<std::string> fields;
  std::size_t start = 0, pos = 0;
  bool inField = false;
  while (pos < text.size()) {
    DecodedRune d = DecodeRune(text.substr(pos));
    bool space = !(d.size == 1 && d.rune == kRuneError) && IsSpace(d.rune);
    // A field ends at the first space after it and starts at the first character that is not a
    // space, so runs of spaces yield no empty fields. In " ab c" the field "ab" starts at 1 and is
    // stored at 3.
    if (space && inField) fields.emplace_back(text.substr(start, pos - start));
    if (!space && !inField) start = pos;
    inField = !space;
    pos += d.size;
  }
  // A field that reaches the end of the text has no space after it to store it.
  if (inField) fields.emplace_back(text.substr(start));
  return fields;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // The test is on the position, not on out being empty, so a leading empty part still gets its
    // separator.
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

std::string Join(std::initializer_list<std::string_view> parts, std::string_view sep) {
  std::string out;
  bool first = true;
  for (std::string_view part : parts) {
    if (!first) out += sep;
    out += part;
    first = false;
  }
  return out;
}

std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  if (from.empty()) {
    // With "ab" and "-" this gives "-a-b-".
    out += to;
    while (!text.empty()) {
      std::size_t size = DecodeRune(text).size;
      out += text.substr(0, size);
      out += to;
      text.remove_prefix(size);
    }
    return out;
  }
  while (true) {
    std::size_t at = text.find(from);
    if (at == std::string_view::npos) break;
    out += text.substr(0, at);
    out += to;
    // The search goes on behind the match and the replacement is not searched again: "aaa" with
    // "aa" replaced by "b" gives "ba".
    text.remove_prefix(at + from.size());
  }
  out += text;
  return out;
}

}  // namespace velx::base
