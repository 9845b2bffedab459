#include "base/json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "base/format.h"
#include "base/number.h"
#include "base/strings.h"

namespace velx::base {
namespace {

bool isInvalidAt(std::string_view s, std::size_t i, const DecodedRune& r) {
  // A literal U+FFFD in the input (EF BF BD) is valid; only a one-byte replacement is not.
  return r.rune == kRuneError && r.size == 1 && static_cast<unsigned char>(s[i]) >= 0x80;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of the four hex digits at s[at], or -1 when there are not four.
int hex4(std::string_view s, std::size_t at) {
  if (at + 4 > s.size()) return -1;
  int v = 0;
  for (std::size_t k = at; k < at + 4; ++k) {
    int d = hexDigit(s[k]);
    if (d < 0) return -1;
    v = v << 4 | d;
  }
  return v;
}

bool isHighSurrogate(int cp) { return cp >= 0xD800 && cp <= 0xDBFF; }
bool isLowSurrogate(int cp) { return cp >= 0xDC00 && cp <= 0xDFFF; }

// The text with every invalid UTF-8 byte replaced by U+FFFD and every \u escape of a surrogate
// that is not half of a pair by \ufffd (as Go's decoder reads both, and a page's JSON.stringify
// writes a text cut inside an emoji so); nullopt when nothing needs mending.
std::optional<std::string> repairInput(std::string_view s) {
  std::optional<std::string> out;
  std::size_t copied = 0;  // s before this is in out
  auto replace = [&](std::size_t at, std::size_t len, std::string_view with) {
    if (!out) {
      out.emplace();
      out->reserve(s.size() + 16);
    }
    out->append(s.substr(copied, at - copied));
    out->append(with);
    copied = at + len;
  };
  bool inString = false;
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      DecodedRune r = DecodeRune(s.substr(i));
      if (isInvalidAt(s, i, r)) replace(i, 1, "\xEF\xBF\xBD");
      i += r.size;
      continue;
    }
    if (c == '"') {
      inString = !inString;
    } else if (c == '\\' && inString && i + 1 < s.size()) {
      if (s[i + 1] != 'u') {
        i += 2;
        continue;
      }
      const int cp = hex4(s, i + 2);
      if (cp < 0) {
        i += 2;
        continue;
      }
      if (isHighSurrogate(cp) && i + 11 < s.size() && s[i + 6] == '\\' && s[i + 7] == 'u' &&
          isLowSurrogate(hex4(s, i + 8))) {
        i += 12;
        continue;
      }
      if (isHighSurrogate(cp) || isLowSurrogate(cp)) replace(i, 6, "\\ufffd");
      i += 6;
      continue;
    }
    ++i;
  }
  if (out) out->append(s.substr(copied));
  return out;
}

constexpr char kHex[] = "0123456789abcdef";

// Whether each byte is printable ASCII that a string holds as it is: all but the quote and the
// backslash, and with escapeHTML all but <, > and & too.
constexpr std::array<bool, 256> plainBytes(bool escapeHTML) {
  std::array<bool, 256> plain{};
  for (int b = 0x20; b < 0x80; ++b) {
    plain[b] = b != '"' && b != '\\' && !(escapeHTML && (b == '<' || b == '>' || b == '&'));
  }
  return plain;
}
constexpr std::array<bool, 256> kPlain = plainBytes(false), kPlainInHTML = plainBytes(true);

void writeString(std::string& out, std::string_view s, bool escapeHTML) {
  // A string of printable ASCII that needs no escape, the common case, goes out in one step.
  if (!escapeHTML && PlainJSONTextEnd(s.data(), s.data() + s.size()) == s.data() + s.size()) {
    const std::size_t at = out.size();
    out.resize(at + s.size() + 2);
    char* p = out.data() + at;
    *p = '"';
    if (!s.empty()) std::memcpy(p + 1, s.data(), s.size());
    p[s.size() + 1] = '"';
    return;
  }
  out += '"';
  // Printable ASCII that needs no escape goes out a run at a time.
  const std::array<bool, 256>& table = escapeHTML ? kPlainInHTML : kPlain;
  auto plain = [&table](char ch) { return table[static_cast<unsigned char>(ch)]; };
  std::size_t i = 0;
  while (i < s.size()) {
    if (plain(s[i])) {
      std::size_t end = i + 1;
      if (escapeHTML) {
        while (end < s.size() && plain(s[end])) ++end;
      } else {
        end = static_cast<std::size_t>(PlainJSONTextEnd(s.data() + end, s.data() + s.size()) -
                                       s.data());
      }
      out.append(s, i, end - i);
      i = end;
      continue;
    }
    DecodedRune r = DecodeRune(s.substr(i));
    if (isInvalidAt(s, i, r)) {
      out += "\\ufffd";
      i += 1;
      continue;
    }
    char32_t c = r.rune;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case 0x2028:
        out += "\\u2028";
        break;
      case 0x2029:
        out += "\\u2029";
        break;
      default:
        if (c < 0x20 || (escapeHTML && (c == '<' || c == '>' || c == '&'))) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out.append(s.substr(i, r.size));
        }
    }
    i += r.size;
  }
  out += '"';
}

void writeBase64(std::string& out, const std::vector<std::uint8_t>& data) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  out += '"';
  std::size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    unsigned v = data[i] << 16 | data[i + 1] << 8 | data[i + 2];
    for (int k = 18; k >= 0; k -= 6) out += kAlphabet[(v >> k) & 0x3F];
  }
  if (std::size_t rest = data.size() - i; rest > 0) {
    unsigned v = data[i] << 16 | (rest > 1 ? data[i + 1] << 8 : 0);
    out += kAlphabet[(v >> 18) & 0x3F];
    out += kAlphabet[(v >> 12) & 0x3F];
    out += rest > 1 ? kAlphabet[(v >> 6) & 0x3F] : '=';
    out += '=';
  }
  out += '"';
}

template <class Int>
void writeWhole(std::string& out, Int v) {
  char digits[24];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, v);
  out.append(digits, end);
}

void writeInteger(std::string& out, std::int64_t v) { writeWhole(out, v); }
void writeUnsigned(std::string& out, std::uint64_t v) { writeWhole(out, v); }

// 2^53: below it every whole double is an integer whose digits are its shortest form.
constexpr double kExactWholes = 9007199254740992.0;

void writeFloat(std::string& out, double d) {
  // A whole number (not -0, which keeps its sign) is its digits.
  if (d == std::trunc(d) && std::fabs(d) < kExactWholes && d != 0) {
    writeWhole(out, static_cast<std::int64_t>(d));
    return;
  }
  // Go refuses NaN and infinities; a writer that never fails prints null for them.
  out += std::isfinite(d) ? FormatJSONNumber(d) : "null";
}

void newline(std::string& out, const JsonWriteOptions& o, int depth) {
  if (o.indent < 0) return;
  const std::size_t at = out.size();
  const std::size_t blanks = static_cast<std::size_t>(o.indent) * static_cast<std::size_t>(depth);
  out.resize(at + 1 + blanks, ' ');
  out[at] = '\n';
}

template <class J>
void writeValue(std::string& out, const J& v, const JsonWriteOptions& o, int depth) {
  switch (v.type()) {
    case J::value_t::null:
    case J::value_t::discarded:
      out += "null";
      return;
    case J::value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return;
    case J::value_t::number_integer:
      writeInteger(out, v.template get<std::int64_t>());
      return;
    case J::value_t::number_unsigned:
      writeUnsigned(out, v.template get<std::uint64_t>());
      return;
    case J::value_t::number_float:
      writeFloat(out, v.template get<double>());
      return;
    case J::value_t::string:
      writeString(out, v.template get_ref<const std::string&>(), o.escapeHTML);
      return;
    case J::value_t::binary:
      writeBase64(out, v.get_binary());
      return;
    case J::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ',';
        first = false;
        newline(out, o, depth + 1);
        writeValue(out, item, o, depth + 1);
      }
      newline(out, o, depth);
      out += ']';
      return;
    }
    case J::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        newline(out, o, depth + 1);
        writeString(out, it.key(), o.escapeHTML);
        out += o.indent < 0 ? ":" : ": ";
        writeValue(out, it.value(), o, depth + 1);
      }
      newline(out, o, depth);
      out += '}';
      return;
    }
  }
}

template <class J>
std::string writeJSON(const J& value, const JsonWriteOptions& options) {
  std::string out;
  writeValue(out, value, options, 0);
  if (options.finalNewline) out += '\n';
  return out;
}

// Counts the open objects and lists of a SAX parse and stops it past kMaxJSONDepth.
struct depthBound {
  bool enter() { return ++depth <= kMaxJSONDepth || (tooDeep = true, false); }
  void leave() { --depth; }
  int depth = 0;
  bool tooDeep = false;
};

// A failure the parser reports to its reader. A number too large for a double says where it
// begins; the parser's own text would quote it.
template <class E>
[[noreturn]] void parseFailure(std::size_t position, const std::string& token, const E& e) {
  if constexpr (std::is_same_v<E, nlohmann::detail::out_of_range>) {
    const std::size_t begin = position - std::min(token.size(), position);
    throw Error("invalid JSON at offset " + std::to_string(begin) + ": the number is too large");
  }
  throw e;
}

// Builds the value as nlohmann's own parser does, within the depth bound.
class boundedBuilder : public nlohmann::detail::json_sax_dom_parser<Json> {
 public:
  using dom = nlohmann::detail::json_sax_dom_parser<Json>;
  explicit boundedBuilder(Json& value) : dom(value) {}

  bool start_object(std::size_t n) { return bound.enter() && dom::start_object(n); }
  template <class E>
  bool parse_error(std::size_t position, const std::string& token, const E& e) {
    parseFailure(position, token, e);
  }
  bool end_object() {
    bound.leave();
    return dom::end_object();
  }
  bool start_array(std::size_t n) { return bound.enter() && dom::start_array(n); }
  bool end_array() {
    bound.leave();
    return dom::end_array();
  }

  depthBound bound;
};

// Writes what it is told as the generic writer would write the parsed value: keys sorted (the
// last of a repeated key wins), numbers as they would be read. Everything is written in place,
// in the order read; an object whose keys did not come in strictly rising order has its members
// put in order when it closes (each member's text stays as written: its indent depends only on
// its depth).
class rewriter {
 public:
  // size: about how long the text read is, to make room for the text written at once.
  rewriter(const JsonWriteOptions& o, std::size_t size) : m_o(o) {
    m_out.reserve(o.indent < 0 ? size : size + size / 2);
  }

  bool null() { return scalar([](std::string& out) { out += "null"; }); }
  bool boolean(bool v) {
    return scalar([v](std::string& out) { out += v ? "true" : "false"; });
  }
  bool number_integer(std::int64_t v) {
    return scalar([v](std::string& out) { writeInteger(out, v); });
  }
  bool number_unsigned(std::uint64_t v) {
    return scalar([v](std::string& out) { writeUnsigned(out, v); });
  }
  bool number_float(double v, const std::string&) {
    return scalar([v](std::string& out) { writeFloat(out, v); });
  }
  bool string(std::string& v) {
    return scalar([&](std::string& out) { writeString(out, v, m_o.escapeHTML); });
  }
  bool binary(Json::binary_t&) { return false; }  // JSON text has none

  bool start_object(std::size_t) { return open(true, '{'); }
  bool key(std::string& k) {
    frame& f = m_frames[m_depth - 1];
    if (f.count > 0) {
      f.ends.push_back(m_out.size());
      m_out += ',';
    }
    newline(m_out, m_o, static_cast<int>(m_depth));
    f.starts.push_back(m_out.size());
    if (f.count >= f.keys.size()) f.keys.emplace_back();
    if (f.count > 0 && !(f.keys[f.count - 1] < k)) f.ordered = false;
    f.keys[f.count].assign(k);
    ++f.count;
    writeString(m_out, k, m_o.escapeHTML);
    m_out += m_o.indent < 0 ? ":" : ": ";
    return true;
  }
  bool end_object() {
    frame& f = m_frames[m_depth - 1];
    if (f.count > 0) {
      f.ends.push_back(m_out.size());
      if (!f.ordered) order(f);
      newline(m_out, m_o, static_cast<int>(m_depth) - 1);
    }
    m_out += '}';
    return close();
  }
  bool start_array(std::size_t) { return open(false, '['); }
  bool end_array() {
    if (m_frames[m_depth - 1].count > 0) newline(m_out, m_o, static_cast<int>(m_depth) - 1);
    m_out += ']';
    return close();
  }
  template <class E>
  bool parse_error(std::size_t position, const std::string& token, const E& e) {
    parseFailure(position, token, e);
  }

  std::string take() { return std::move(m_out); }

 private:
  // An open object or list. Frames are kept for reuse once closed, with what they hold, so that
  // a long list of objects costs no allocation per object.
  struct frame {
    bool object = false;
    bool ordered = true;                    // an object's keys so far came in strictly rising order
    std::size_t count = 0;                  // its members or items so far
    std::size_t open = 0;                   // where its text begins, after the bracket
    std::vector<std::string> keys;          // an object's keys, the first count of them
    std::vector<std::size_t> starts, ends;  // where each member's text begins and ends
  };

  bool open(bool object, char bracket) {
    if (!m_bound.enter()) return false;
    beforeValue();
    m_out += bracket;
    if (m_depth == m_frames.size()) m_frames.emplace_back();
    frame& f = m_frames[m_depth++];
    f.object = object;
    f.ordered = true;
    f.count = 0;
    f.open = m_out.size();
    f.starts.clear();
    f.ends.clear();
    return true;
  }

  bool close() {
    m_bound.leave();
    --m_depth;
    return true;
  }

  // Puts the members of an object in key order, the last of equal keys alone staying.
  void order(const frame& f) {
    std::vector<std::size_t> byKey(f.count);
    for (std::size_t i = 0; i < f.count; ++i) byKey[i] = i;
    std::stable_sort(byKey.begin(), byKey.end(),
                     [&f](std::size_t a, std::size_t b) { return f.keys[a] < f.keys[b]; });
    std::string members;
    members.reserve(m_out.size() - f.open);
    bool first = true;
    for (std::size_t i = 0; i < byKey.size(); ++i) {
      if (i + 1 < byKey.size() && f.keys[byKey[i + 1]] == f.keys[byKey[i]]) continue;
      if (!first) members += ',';
      first = false;
      newline(members, m_o, static_cast<int>(m_depth));
      const std::size_t k = byKey[i];
      members.append(m_out, f.starts[k], f.ends[k] - f.starts[k]);
    }
    m_out.resize(f.open);
    m_out += members;
  }

  // A list item's comma and line; a member value needs nothing before it.
  void beforeValue() {
    if (m_depth == 0) return;
    frame& f = m_frames[m_depth - 1];
    if (f.object) return;
    if (f.count > 0) m_out += ',';
    ++f.count;
    newline(m_out, m_o, static_cast<int>(m_depth));
  }

  template <class Fn>
  bool scalar(Fn write) {
    beforeValue();
    write(m_out);
    return true;
  }

  const JsonWriteOptions& m_o;
  std::string m_out;
  std::vector<frame> m_frames;
  std::size_t m_depth = 0;  // the open frames, the first of m_frames
  depthBound m_bound;
};

// A reader for the common case, a well-formed text that needs no mending, several times faster
// than the general parser: it tells sax what the general parser would, in the same order and
// with the same numbers and strings, and gives up (false, sax told only part) on anything else:
// a syntax error, a byte order mark, invalid UTF-8, an escaped lone surrogate, a number a double
// cannot hold, nesting past kMaxJSONDepth, or a sax method that says stop. The caller then reads
// the text through the general parser, whose verdict stands, so any text reads and fails exactly
// as it would through that parser alone.
template <class Sax>
class plainReader {
 public:
  plainReader(std::string_view text, Sax& sax)
      : m_p(text.data()), m_end(text.data() + text.size()), m_sax(sax) {}

  bool read() {
    std::vector<bool> open;  // the open objects (true) and lists (false), innermost last
    blank();
    for (;;) {
      // A value starts here.
      if (m_p == m_end) return false;
      switch (*m_p) {
        case '{':
        case '[': {
          const bool object = *m_p == '{';
          ++m_p;
          if (open.size() >= static_cast<std::size_t>(kMaxJSONDepth) ||
              !(object ? m_sax.start_object(kUnknownSize) : m_sax.start_array(kUnknownSize))) {
            return false;
          }
          open.push_back(object);
          blank();
          if (m_p < m_end && *m_p == (object ? '}' : ']')) {
            ++m_p;
            open.pop_back();
            if (!(object ? m_sax.end_object() : m_sax.end_array())) return false;
            break;
          }
          if (object && !key()) return false;
          continue;
        }
        case '"':
          if (!string() || !m_sax.string(m_text)) return false;
          break;
        case 't':
          if (!literal("true") || !m_sax.boolean(true)) return false;
          break;
        case 'f':
          if (!literal("false") || !m_sax.boolean(false)) return false;
          break;
        case 'n':
          if (!literal("null") || !m_sax.null()) return false;
          break;
        default:
          if (!number()) return false;
      }
      // A value ended: the list or object around it goes on or closes.
      for (;;) {
        blank();
        if (open.empty()) return m_p == m_end;
        if (m_p == m_end) return false;
        const bool object = open.back();
        if (*m_p == ',') {
          ++m_p;
          blank();
          if (object && !key()) return false;
          break;
        }
        if (*m_p != (object ? '}' : ']')) return false;
        ++m_p;
        open.pop_back();
        if (!(object ? m_sax.end_object() : m_sax.end_array())) return false;
      }
    }
  }

 private:
  static constexpr std::size_t kUnknownSize = static_cast<std::size_t>(-1);

  void blank() {
    while (m_p < m_end && (*m_p == ' ' || *m_p == '\n' || *m_p == '\r' || *m_p == '\t')) ++m_p;
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(m_end - m_p) < word.size() ||
        std::string_view(m_p, word.size()) != word) {
      return false;
    }
    m_p += word.size();
    return true;
  }

  // A member's name and the colon after it, the member's value next.
  bool key() {
    if (m_p == m_end || *m_p != '"' || !string() || !m_sax.key(m_text)) return false;
    blank();
    if (m_p == m_end || *m_p != ':') return false;
    ++m_p;
    blank();
    return true;
  }

  // The string at m_p, decoded into m_text.
  bool string() {
    ++m_p;
    m_text.clear();
    for (;;) {
      const char* run = m_p;
      m_p = PlainJSONTextEnd(m_p, m_end);
      m_text.append(run, m_p);
      if (m_p == m_end) return false;
      const auto b = static_cast<unsigned char>(*m_p);
      if (b == '"') {
        ++m_p;
        return true;
      }
      if (b < 0x20) return false;
      if (b >= 0x80) {
        const std::string_view rest(m_p, static_cast<std::size_t>(m_end - m_p));
        const DecodedRune r = DecodeRune(rest);
        if (isInvalidAt(rest, 0, r)) return false;
        m_text.append(m_p, r.size);
        m_p += r.size;
        continue;
      }
      if (!escape()) return false;
    }
  }

  // The escape at m_p (a backslash), appended to m_text.
  bool escape() {
    if (m_end - m_p < 2) return false;
    const char c = m_p[1];
    m_p += 2;
    switch (c) {
      case '"':
      case '\\':
      case '/':
        m_text += c;
        return true;
      case 'b':
        m_text += '\b';
        return true;
      case 'f':
        m_text += '\f';
        return true;
      case 'n':
        m_text += '\n';
        return true;
      case 'r':
        m_text += '\r';
        return true;
      case 't':
        m_text += '\t';
        return true;
      case 'u':
        break;
      default:
        return false;
    }
    const std::string_view rest(m_p, static_cast<std::size_t>(m_end - m_p));
    const int cp = hex4(rest, 0);
    if (cp < 0 || isLowSurrogate(cp)) return false;
    m_p += 4;
    if (!isHighSurrogate(cp)) {
      AppendRune(m_text, static_cast<char32_t>(cp));
      return true;
    }
    if (rest.size() < 10 || rest[4] != '\\' || rest[5] != 'u') return false;
    const int low = hex4(rest, 6);
    if (!isLowSurrogate(low)) return false;
    m_p += 6;
    AppendRune(m_text, static_cast<char32_t>(0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00)));
    return true;
  }

  // The number at m_p, as ReadJSONNumber reads it.
  bool number() {
    JsonNumber n;
    if (!ReadJSONNumber(m_p, m_end, n)) return false;
    m_p = n.end;
    switch (n.kind) {
      case JsonNumber::kSigned:
        return m_sax.number_integer(n.i);
      case JsonNumber::kUnsigned:
        return m_sax.number_unsigned(n.u);
      case JsonNumber::kDouble:
        break;
    }
    return m_sax.number_float(n.d, m_noText);
  }

  const char* m_p;
  const char* m_end;
  Sax& m_sax;
  std::string m_text;  // the string or key just read
  const std::string m_noText;
};

template <class Sax>
bool readPlain(std::string_view text, Sax& sax) {
  return plainReader<Sax>(text, sax).read();
}

// Runs one SAX parse of input, with our texts for its failures.
template <class Sax>
void parseOnce(std::string_view input, Sax& sax) {
  bool done = false;
  try {
    done = Json::sax_parse(input.begin(), input.end(), &sax);
  } catch (const Json::parse_error& e) {
    // e.what() quotes the input; keep only where it failed.
    if (e.byte > input.size()) throw Error("unexpected end of JSON input");
    throw Error("invalid JSON at offset " + std::to_string(e.byte > 0 ? e.byte - 1 : 0));
  } catch (const Json::exception&) {
    throw Error("invalid JSON");
  }
  if (!done) {
    throw Error(Sprintf("invalid JSON: nested deeper than %d levels", kMaxJSONDepth));
  }
}

// Runs parse(input), a fresh SAX parse, over text, and over the mended text when text fails and
// mending changes it. A text that parses needs no mending (the parser refuses invalid UTF-8 and
// escaped lone surrogates, the two things mending replaces), so the mending pass runs only after
// a failure; a failure that mending does not change is the mended text's failure too.
template <class Parse>
void parseWith(std::string_view text, Parse parse) {
  try {
    parse(text);
    return;
  } catch (const Error&) {
    std::optional<std::string> repaired = repairInput(text);
    if (!repaired) throw;
    parse(std::string_view(*repaired));
  }
}

}  // namespace

Json ParseJSON(std::string_view text) {
  Json value;
  {
    boundedBuilder builder(value);
    if (readPlain(text, builder)) return value;
  }
  parseWith(text, [&value](std::string_view input) {
    value = Json();
    boundedBuilder builder(value);
    parseOnce(input, builder);
  });
  return value;
}

bool ReadPlainJSON(std::string_view text, nlohmann::json_sax<Json>& sax) {
  return readPlain(text, sax);
}

bool ReadJSONNumber(const char* p, const char* end, JsonNumber& n) {
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  auto digits = [&](const char*& q) {
    const char* first = q;
    while (q < end && isDigit(*q)) ++q;
    return q != first;
  };
  const char* q = p;
  const bool negative = q < end && *q == '-';
  if (negative) ++q;
  if (q == end || !isDigit(*q)) return false;
  if (*q == '0') {
    ++q;
  } else {
    digits(q);
  }
  const char* point = q;
  bool whole = true;   // no fraction nor exponent
  bool zeros = false;  // a fraction of zeros alone
  if (q < end && *q == '.') {
    whole = false;
    ++q;
    const char* first = q;
    if (!digits(q)) return false;
    zeros = std::all_of(first, q, [](char c) { return c == '0'; });
  }
  if (q < end && (*q == 'e' || *q == 'E')) {
    whole = false;
    zeros = false;
    ++q;
    if (q < end && (*q == '+' || *q == '-')) ++q;
    if (!digits(q)) return false;
  }
  n.end = q;
  if (whole) {
    const auto [at, ec] = negative ? std::from_chars(p, q, n.i) : std::from_chars(p, q, n.u);
    if (ec == std::errc() && at == q) {
      n.kind = negative ? JsonNumber::kSigned : JsonNumber::kUnsigned;
      return true;
    }
  }
  n.kind = JsonNumber::kDouble;
  // A fraction of zeros after up to 15 digits, not 0 (whose sign would be lost), is exactly the
  // double of the digits.
  constexpr std::ptrdiff_t kExactDigits = 15;
  if (zeros && point - p - negative <= kExactDigits && p[negative] != '0') {
    std::int64_t v = 0;
    std::from_chars(p, point, v);
    n.d = static_cast<double>(v);
    return true;
  }
  const auto [at, ec] = std::from_chars(p, q, n.d);
  return ec == std::errc() && at == q && std::isfinite(n.d);
}

std::string RewriteJSON(std::string_view text, const JsonWriteOptions& options) {
  std::string out;
  rewriter plain(options, text.size());
  if (readPlain(text, plain)) {
    out = plain.take();
  } else {
    parseWith(text, [&](std::string_view input) {
      rewriter w(options, input.size());
      parseOnce(input, w);
      out = w.take();
    });
  }
  if (options.finalNewline) out += '\n';
  return out;
}

struct JsonRewriter::impl : rewriter {
  using rewriter::rewriter;
};

JsonRewriter::JsonRewriter(const JsonWriteOptions& options, std::size_t size)
    : m_options(options), m_impl(std::make_unique<impl>(m_options, size)) {}
JsonRewriter::~JsonRewriter() = default;

bool JsonRewriter::null() { return m_impl->null(); }
bool JsonRewriter::boolean(bool v) { return m_impl->boolean(v); }
bool JsonRewriter::number_integer(std::int64_t v) { return m_impl->number_integer(v); }
bool JsonRewriter::number_unsigned(std::uint64_t v) { return m_impl->number_unsigned(v); }
bool JsonRewriter::number_float(double v, const std::string& text) {
  return m_impl->number_float(v, text);
}
bool JsonRewriter::string(std::string& v) { return m_impl->string(v); }
bool JsonRewriter::binary(binary_t& v) { return m_impl->binary(v); }
bool JsonRewriter::start_object(std::size_t n) { return m_impl->start_object(n); }
bool JsonRewriter::key(std::string& k) { return m_impl->key(k); }
bool JsonRewriter::end_object() { return m_impl->end_object(); }
bool JsonRewriter::start_array(std::size_t n) { return m_impl->start_array(n); }
bool JsonRewriter::end_array() { return m_impl->end_array(); }
bool JsonRewriter::parse_error(std::size_t, const std::string&,
                               const nlohmann::detail::exception&) {
  return false;
}

std::string JsonRewriter::Take() {
  std::string out = m_impl->take();
  if (m_options.finalNewline) out += '\n';
  return out;
}

std::string JsonText(const Json& value) {
  if (value.is_string()) return value.get_ref<const std::string&>();
  if (value.is_null() || value.is_discarded()) return "";
  return ToText(value);
}

std::string JsonText(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it == obj.end() ? "" : JsonText(*it);
}

std::int64_t JsonInt(const Json& value) {
  using Limits = std::numeric_limits<std::int64_t>;
  if (value.is_number_unsigned()) {
    auto u = value.get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(Limits::max()) ? Limits::max()
                                                         : static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (!value.is_number_float()) return 0;
  double d = std::trunc(value.get<double>());
  if (std::isnan(d)) return 0;
  // 2^63 is exact as a double; every double below it converts without overflow.
  if (d >= 9223372036854775808.0) return Limits::max();
  if (d <= -9223372036854775808.0) return Limits::min();
  return static_cast<std::int64_t>(d);
}

std::int64_t JsonInt(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return 0;
  auto it = obj.find(key);
  return it == obj.end() ? 0 : JsonInt(*it);
}

bool JsonFlag(const Json& value) { return value.is_boolean() && value.get<bool>(); }

bool JsonFlag(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return false;
  auto it = obj.find(key);
  return it != obj.end() && JsonFlag(*it);
}

const Json& ObjectOrEmpty(const Json& value) {
  static const Json empty = Json::object();
  return value.is_object() ? value : empty;
}

const Json& ObjectOrEmpty(const Json& obj, std::string_view key) {
  static const Json empty = Json::object();
  if (!obj.is_object()) return empty;
  const auto it = obj.find(key);
  return it == obj.end() ? empty : ObjectOrEmpty(*it);
}

const Json& JsonMember(const Json& obj, std::string_view key) {
  static const Json none;
  if (!obj.is_object()) return none;
  const auto it = obj.find(key);
  return it == obj.end() ? none : *it;
}

std::string WriteJSON(const Json& value, const JsonWriteOptions& options) {
  return writeJSON(value, options);
}

std::string WriteJSON(const OrderedJson& value, const JsonWriteOptions& options) {
  return writeJSON(value, options);
}

}  // namespace velx::base
