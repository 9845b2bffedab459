#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "cli/detail.h"

namespace velx::cli::detail {
namespace {

// One decoded UTF-8 character; size 1 and valid false for a byte that starts no valid sequence.
struct Rune {
  char32_t value = 0;
  std::size_t size = 1;
  bool valid = false;
};

Rune Decode(std::string_view s) {
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t n = 0;
  char32_t r = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2, r = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, r = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return {};
  }
  if (s.size() < n) return {};
  for (std::size_t i = 1; i < n; ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return {};
    r = (r << 6) | (b & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {};
  return {r, n, true};
}

// Characters Go does not print as they are: controls, format characters and separators.
bool Printable(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r >= 0x80 && r <= 0xA0) return false;
  if (r == 0xAD || r == 0x061C || r == 0x180E || r == 0xFEFF) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r == 0x3000 || (r >= 0xFFF9 && r <= 0xFFFB)) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  return (r & 0xFFFE) != 0xFFFE;
}

void AppendEscaped(std::string& out, char32_t r, char quote) {
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
  } else if (r < 0x20 || r == 0x7F) {
    out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
  } else if (r < 0x10000) {
    out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
  } else {
    out += fmt::format("\\U{:08x}", static_cast<unsigned>(r));
  }
}

bool CanBackquote(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    Rune r = Decode(s.substr(i));
    if (!r.valid || r.value == '`' || r.value == 0xFEFF) return false;
    if (r.value != '\t' && (r.value < 0x20 || r.value == 0x7F)) return false;
    i += r.size;
  }
  return true;
}

bool IsDigitOf(char c, int base, int& value) {
  char l = static_cast<char>(c | 0x20);
  if (c >= '0' && c <= '9') {
    value = c - '0';
  } else if (l >= 'a' && l <= 'z') {
    value = l - 'a' + 10;
  } else {
    return false;
  }
  return value < base;
}

// Go's rule for "_" in a number with a base prefix: only between digits (or after the prefix).
bool UnderscoreOK(std::string_view s) {
  char saw = '^';
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0') {
    char l = static_cast<char>(s[1] | 0x20);
    if (l == 'b' || l == 'o' || l == 'x') {
      i = 2;
      saw = '0';
      hex = l == 'x';
    }
  }
  for (; i < s.size(); ++i) {
    char l = static_cast<char>(s[i] | 0x20);
    if ((s[i] >= '0' && s[i] <= '9') || (hex && l >= 'a' && l <= 'f')) {
      saw = '0';
      continue;
    }
    if (s[i] == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    Rune r = Decode(text.substr(i));
    if (!r.valid) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
    } else if (r.value != '"' && r.value != '\\' && Printable(r.value)) {
      out.append(text.substr(i, r.size));
    } else {
      AppendEscaped(out, r.value, '"');
    }
    i += r.size;
  }
  out += '"';
  return out;
}

std::string QuoteChar(char c) {
  auto r = static_cast<unsigned char>(c);
  std::string out = "'";
  if (r >= 0x80) {
    // A byte above 0x7F is a code point of its own for Go's %q of a byte.
    std::string utf8;
    utf8 += static_cast<char>(0xC0 | (r >> 6));
    utf8 += static_cast<char>(0x80 | (r & 0x3F));
    if (Printable(r)) {
      out += utf8;
    } else {
      AppendEscaped(out, r, '\'');
    }
  } else if (r != '\'' && r != '\\' && Printable(r)) {
    out += c;
  } else {
    AppendEscaped(out, r, '\'');
  }
  out += '\'';
  return out;
}

std::string BackquoteList(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ' ';
    out += CanBackquote(texts[i]) ? "`" + texts[i] + "`" : Quote(texts[i]);
  }
  return out + "]";
}

std::string PlainList(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ' ';
    out += texts[i];
  }
  return out + "]";
}

bool ParseBool(std::string_view text, bool& out) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  if (std::find(std::begin(kTrue), std::end(kTrue), text) != std::end(kTrue)) {
    out = true;
    return true;
  }
  if (std::find(std::begin(kFalse), std::end(kFalse), text) != std::end(kFalse)) {
    out = false;
    return true;
  }
  return false;
}

IntStatus ParseInt(std::string_view text, int bits, std::int64_t& out) {
  std::string_view s = text;
  if (s.empty()) return IntStatus::kSyntax;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
    if (s.empty()) return IntStatus::kSyntax;
  }
  int base = 10;
  if (s[0] == '0') {
    char l = s.size() >= 3 ? static_cast<char>(s[1] | 0x20) : '\0';
    if (l == 'b' || l == 'o' || l == 'x') {
      base = l == 'b' ? 2 : l == 'o' ? 8 : 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  const std::uint64_t limit =
      negative ? std::uint64_t{1} << (bits - 1) : (std::uint64_t{1} << (bits - 1)) - 1;
  std::uint64_t n = 0;
  bool underscores = false;
  bool overflow = false;
  for (char c : s) {
    if (c == '_') {
      underscores = true;
      continue;
    }
    int d = 0;
    if (!IsDigitOf(c, base, d)) return IntStatus::kSyntax;
    if (overflow) continue;
    if (n > (std::numeric_limits<std::uint64_t>::max() - static_cast<std::uint64_t>(d)) /
                static_cast<std::uint64_t>(base)) {
      overflow = true;
      continue;
    }
    n = n * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
  }
  if (underscores && !UnderscoreOK(text)) return IntStatus::kSyntax;
  if (overflow || n > limit) return IntStatus::kRange;
  out = negative ? static_cast<std::int64_t>(0 - n) : static_cast<std::int64_t>(n);
  return IntStatus::kOk;
}

int Distance(std::string_view a, std::string_view b) {
  std::string s = ToLower(a);
  std::string t = ToLower(b);
  std::vector<int> prev(t.size() + 1);
  std::vector<int> cur(t.size() + 1);
  for (std::size_t j = 0; j <= t.size(); ++j) prev[j] = static_cast<int>(j);
  for (std::size_t i = 1; i <= s.size(); ++i) {
    cur[0] = static_cast<int>(i);
    for (std::size_t j = 1; j <= t.size(); ++j) {
      int cost = s[i - 1] == t[j - 1] ? 0 : 1;
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
    }
    std::swap(prev, cur);
  }
  return prev[t.size()];
}

std::string ToLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

namespace {
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
}  // namespace

std::string TrimRightSpace(std::string_view text) {
  while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
  return std::string(text);
}

std::string TrimSpace(std::string_view text) {
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
  return TrimRightSpace(text);
}

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace velx::cli::detail
