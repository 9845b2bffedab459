/*
 * Converts between text and values for the flag code: it prints word lists, reads booleans and
 * integers, and measures how far apart two words are. The two readers report a refusal through
 * their return value and write their output only on success. ParseInt judges characters with
 * IsDigitOf as it goes and leaves the placement of underscores to UnderscoreOK at the end. Nothing
 * is kept between calls.
 */
#include <algorithm>
#include <limits>

#include "base/quote.h"
#include "base/strings.h"
#include "cli/detail.h"

namespace velx::cli::detail {
namespace {

bool CanBackquote(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    base::DecodedRune r = base::DecodeRune(s.substr(i));
    // A size of 1 marks a broken byte. A properly encoded U+FFFD decodes to the same rune but
    // takes three bytes, and it is allowed.
    bool invalid = r.rune == base::kRuneError && r.size == 1;
    if (invalid || r.rune == '`' || r.rune == 0xFEFF) return false;
    if (r.rune != '\t' && (r.rune < 0x20 || r.rune == 0x7F)) return false;
    i += r.size;
  }
  return true;
}

bool IsDigitOf(char c, int base, int& value) {
  // Setting bit 0x20 folds capitals to small letters, so 'F' gives 15. The digit test uses the
  // unfolded c, because folding would turn control characters such as 0x10 into digits.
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
  // Remembers the kind of the last character: '0' for a digit or the prefix, '_' for an
  // underscore, '!' for anything else. "0x_1f" passes, while "1__2" fails at the second underscore
  // and "12_" at the end.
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

std::string BackquoteList(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ' ';
    out += CanBackquote(texts[i]) ? "`" + texts[i] + "`" : base::Quote(texts[i]);
  }
  return out + "]";
}

// Words are joined unquoted, so the single word "a b" prints the same as the two words "a" and
// "b".
std::string PlainList(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ' ';
    out += texts[i];
  }
  return out + "]";
}

// Only these exact spellings count; "tRue", "yes" and an empty text are refused.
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

// Expects bits from 1 to 64, since the limit is made by shifting by bits - 1.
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
    // A prefix needs at least one character after it. A bare "0x" is therefore read as octal and
    // refused at the 'x', "010" is 8, and "0" leaves no digits and gives 0.
    char l = s.size() >= 3 ? static_cast<char>(s[1] | 0x20) : '\0';
    if (l == 'b' || l == 'o' || l == 'x') {
      base = l == 'b' ? 2 : l == 'o' ? 8 : 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  // The negative side reaches one further: with 8 bits the limits are 127 and 128.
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
    // Scanning goes on after an overflow, so a bad character later in the text still makes it a
    // syntax error rather than a range error.
    if (overflow) continue;
    // Dividing the maximum beforehand detects the overflow without performing it.
    if (n > (std::numeric_limits<std::uint64_t>::max() - static_cast<std::uint64_t>(d)) /
                static_cast<std::uint64_t>(base)) {
      overflow = true;
      continue;
    }
    n = n * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
  }
  // Takes the original text, because s has lost its prefix and an underscore directly after the
  // prefix is permitted.
  if (underscores && !UnderscoreOK(text)) return IntStatus::kSyntax;
  if (overflow || n > limit) return IntStatus::kRange;
  // Negating while unsigned also works for the lowest value, whose magnitude does not fit a
  // positive int64.
  out = negative ? static_cast<std::int64_t>(0 - n) : static_cast<std::int64_t>(n);
  return IntStatus::kOk;
}

// Edit distance by inserting, deleting or replacing one byte, ignoring case, with just two rows of
// the table kept. Swapped neighbours cost 2, as between "stauts" and "status".
int Distance(std::string_view a, std::string_view b) {
  std::string s = base::ToLower(a);
  std::string t = base::ToLower(b);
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
  // The last swap left the finished row in prev. If a is empty no row was computed, and the
  // starting row gives the length of b.
  return prev[t.size()];
}

}  // namespace velx::cli::detail
