#include "base/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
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

void writeString(std::string& out, std::string_view s, bool escapeHTML) {
  out += '"';
  // Printable ASCII that needs no escape goes out a run at a time.
  auto plain = [escapeHTML](char ch) {
    const auto b = static_cast<unsigned char>(ch);
    return b >= 0x20 && b < 0x80 && b != '"' && b != '\\' &&
           !(escapeHTML && (b == '<' || b == '>' || b == '&'));
  };
  std::size_t i = 0;
  while (i < s.size()) {
    if (plain(s[i])) {
      std::size_t end = i + 1;
      while (end < s.size() && plain(s[end])) ++end;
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

void writeInteger(std::string& out, std::int64_t v) { out += std::to_string(v); }
void writeUnsigned(std::string& out, std::uint64_t v) { out += std::to_string(v); }

void writeFloat(std::string& out, double d) {
  // Go refuses NaN and infinities; a writer that never fails prints null for them.
  out += std::isfinite(d) ? FormatJSONNumber(d) : "null";
}

void newline(std::string& out, const JsonWriteOptions& o, int depth) {
  if (o.indent < 0) return;
  out += '\n';
  out.append(static_cast<std::size_t>(o.indent) * static_cast<std::size_t>(depth), ' ');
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
// last of a repeated key wins), numbers as they would be read. A list is written straight into
// its parent's text; an object's members are kept apart until it closes, so they can be sorted.
class rewriter {
 public:
  explicit rewriter(const JsonWriteOptions& o) : m_o(o) {}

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

  bool start_object(std::size_t) {
    if (!m_bound.enter()) return false;
    beforeValue();
    m_frames.push_back(frame{true, {}, {}});
    return true;
  }
  bool key(std::string& k) {
    m_frames.back().members.emplace_back(std::move(k), std::string());
    return true;
  }
  bool end_object() {
    m_bound.leave();
    frame f = std::move(m_frames.back());
    m_frames.pop_back();
    std::string& out = sink();
    const int depth = static_cast<int>(m_frames.size());
    if (f.members.empty()) {
      out += "{}";
      return true;
    }
    // Sorted by key; of equal keys the last one read stays.
    std::stable_sort(f.members.begin(), f.members.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    out += '{';
    bool first = true;
    for (std::size_t i = 0; i < f.members.size(); ++i) {
      if (i + 1 < f.members.size() && f.members[i + 1].first == f.members[i].first) continue;
      if (!first) out += ',';
      first = false;
      newline(out, m_o, depth + 1);
      writeString(out, f.members[i].first, m_o.escapeHTML);
      out += m_o.indent < 0 ? ":" : ": ";
      out += f.members[i].second;
      std::string().swap(f.members[i].second);
    }
    newline(out, m_o, depth);
    out += '}';
    return true;
  }
  bool start_array(std::size_t) {
    if (!m_bound.enter()) return false;
    beforeValue();
    sink() += '[';
    m_frames.push_back(frame{false, true, {}});
    return true;
  }
  bool end_array() {
    m_bound.leave();
    const bool empty = m_frames.back().first;
    m_frames.pop_back();
    std::string& out = sink();
    if (!empty) newline(out, m_o, static_cast<int>(m_frames.size()));
    out += ']';
    return true;
  }
  template <class E>
  bool parse_error(std::size_t position, const std::string& token, const E& e) {
    parseFailure(position, token, e);
  }

  std::string take() { return std::move(m_root); }
  bool tooDeep() const { return m_bound.tooDeep; }

 private:
  struct frame {
    bool object;
    bool first;  // a list that has no item yet
    std::vector<std::pair<std::string, std::string>> members;  // an object's, as written
  };

  // Where the value being read goes: the member's own text inside an object, else the text of
  // the innermost object or the root.
  std::string& sink() {
    for (auto it = m_frames.rbegin(); it != m_frames.rend(); ++it) {
      if (it->object) return it->members.back().second;
    }
    return m_root;
  }

  // A list item's comma and line; a member value needs nothing before it.
  void beforeValue() {
    if (m_frames.empty() || m_frames.back().object) return;
    frame& list = m_frames.back();
    std::string& out = sink();
    if (!list.first) out += ',';
    list.first = false;
    newline(out, m_o, static_cast<int>(m_frames.size()));
  }

  template <class Fn>
  bool scalar(Fn write) {
    beforeValue();
    write(sink());
    return true;
  }

  const JsonWriteOptions& m_o;
  std::vector<frame> m_frames;
  std::string m_root;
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
      while (m_p < m_end) {
        const auto b = static_cast<unsigned char>(*m_p);
        if (b < 0x20 || b == '"' || b == '\\' || b >= 0x80) break;
        ++m_p;
      }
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

  // The number at m_p: a whole number is an unsigned integer, or a signed one when negative,
  // while it fits; any other number, and a whole one that does not fit, is a double.
  bool number() {
    const char* start = m_p;
    const bool negative = *m_p == '-';
    if (negative) ++m_p;
    if (m_p == m_end || !isDigit(*m_p)) return false;
    if (*m_p == '0') {
      ++m_p;
    } else {
      while (m_p < m_end && isDigit(*m_p)) ++m_p;
    }
    bool whole = true;
    if (m_p < m_end && *m_p == '.') {
      whole = false;
      ++m_p;
      if (!digits()) return false;
    }
    if (m_p < m_end && (*m_p == 'e' || *m_p == 'E')) {
      whole = false;
      ++m_p;
      if (m_p < m_end && (*m_p == '+' || *m_p == '-')) ++m_p;
      if (!digits()) return false;
    }
    if (whole) {
      if (negative) {
        std::int64_t v = 0;
        if (auto [end, ec] = std::from_chars(start, m_p, v); ec == std::errc() && end == m_p) {
          return m_sax.number_integer(v);
        }
      } else {
        std::uint64_t v = 0;
        if (auto [end, ec] = std::from_chars(start, m_p, v); ec == std::errc() && end == m_p) {
          return m_sax.number_unsigned(v);
        }
      }
    }
    double d = 0;
    auto [end, ec] = std::from_chars(start, m_p, d);
    if (ec != std::errc() || end != m_p || !std::isfinite(d)) return false;
    return m_sax.number_float(d, m_noText);
  }

  bool digits() {
    const char* first = m_p;
    while (m_p < m_end && isDigit(*m_p)) ++m_p;
    return m_p != first;
  }

  static bool isDigit(char c) { return c >= '0' && c <= '9'; }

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

std::string RewriteJSON(std::string_view text, const JsonWriteOptions& options) {
  std::string out;
  rewriter plain(options);
  if (readPlain(text, plain)) {
    out = plain.take();
  } else {
    parseWith(text, [&](std::string_view input) {
      rewriter w(options);
      parseOnce(input, w);
      out = w.take();
    });
  }
  if (options.finalNewline) out += '\n';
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
