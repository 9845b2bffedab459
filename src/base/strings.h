// Text helpers with Go's strings / unicode/utf8 semantics. Texts are UTF-8 byte strings; case
// changes and EqualFold are ASCII only, as the system's texts need nothing more.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace velx::base {

// The code point that stands for an invalid UTF-8 byte.
inline constexpr char32_t kRuneError = 0xFFFD;

// One decoded UTF-8 character: an invalid or truncated sequence gives {kRuneError, 1}, an empty
// text {kRuneError, 0} (Go's utf8.DecodeRuneInString).
struct DecodedRune {
  char32_t rune;
  std::size_t size;
};
DecodedRune DecodeRune(std::string_view text);
// The last character of text, decoded the same way.
DecodedRune DecodeLastRune(std::string_view text);
// The UTF-8 form of r; an invalid code point (a surrogate, or above U+10FFFF) gives U+FFFD.
std::string EncodeRune(char32_t r);
void AppendRune(std::string& out, char32_t r);

bool ValidUTF8(std::string_view text);
// The columns text takes on a terminal: East Asian wide and full-width characters (CJK, Hangul,
// full-width forms, most emoji) take two, combining marks, variation selectors and zero-width
// characters none, every other character and each invalid byte one.
std::size_t DisplayWidth(std::string_view text);
// The number of characters; each invalid byte counts as one (Go's utf8.RuneCountInString).
std::size_t RuneCount(std::string_view text);

// The one white-space set of the project (Go's unicode.IsSpace): tab, line feed, vertical tab,
// form feed, carriage return, space, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029,
// U+202F, U+205F and U+3000.
bool IsSpace(char32_t r);

// Without white space at both ends (or at one end).
std::string_view TrimSpace(std::string_view text);
std::string_view TrimLeftSpace(std::string_view text);
std::string_view TrimRightSpace(std::string_view text);
// Without the bytes of cutset at both ends (cutset holds ASCII characters), as Go's strings.Trim.
std::string_view Trim(std::string_view text, std::string_view cutset);
// Without the given prefix / suffix when text has it.
std::string_view TrimPrefix(std::string_view text, std::string_view prefix);
std::string_view TrimSuffix(std::string_view text, std::string_view suffix);

bool HasPrefix(std::string_view text, std::string_view prefix);
bool HasSuffix(std::string_view text, std::string_view suffix);
bool Contains(std::string_view text, std::string_view part);

std::string ToLower(std::string_view text);
std::string ToUpper(std::string_view text);
// Equal when ASCII letters are compared without regard to case.
bool EqualFold(std::string_view a, std::string_view b);

// Go's strings.Split: the parts between the separators; "" gives [""]; an empty separator
// splits after each UTF-8 character.
std::vector<std::string> Split(std::string_view text, std::string_view sep);
// Go's strings.SplitN: at most n parts, the last one holding the rest (n < 0: all; n == 0: none).
std::vector<std::string> SplitN(std::string_view text, std::string_view sep, int n);
// The runs of characters between white space (Go's strings.Fields).
std::vector<std::string> Fields(std::string_view text);

std::string Join(const std::vector<std::string>& parts, std::string_view sep);
std::string Join(std::initializer_list<std::string_view> parts, std::string_view sep);

// Every non-overlapping occurrence of from replaced by to; an empty from inserts to before each
// character and at the end (Go's strings.ReplaceAll).
std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to);

}  // namespace velx::base
