// JSON values, a reader that keeps whole numbers exact, the lenient readers the agent uses for
// parameters and answers, and one writer that prints like Go's encoding/json.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velx::base {

// Generic values: objects keep their keys in byte order, so they print sorted.
using Json = nlohmann::json;
// Records: objects keep their members in the order they were set.
using OrderedJson = nlohmann::ordered_json;

// Objects and lists may nest this deep in a JSON text; a deeper text is refused, so that no walk
// over a value read from outside (copies, printers, converters, redaction: all recursive) runs
// out of stack, even on a small thread stack under a sanitizer.
inline constexpr int kMaxJSONDepth = 512;

// Parses one JSON text. Whole numbers stay exact integers (int64, or uint64 above its range);
// numbers with a fraction or an exponent are doubles. Invalid UTF-8 inside the text, and an
// escaped surrogate that is not half of a pair, are read as U+FFFD, as Go's decoder does.
// Failures throw Error with a short text that never quotes the input ("unexpected end of JSON
// input", "invalid JSON at offset 12", "invalid JSON at offset 5: the number is too large",
// "invalid JSON: nested deeper than 512 levels"), since files may hold secrets.
Json ParseJSON(std::string_view text);

// Reads text as ParseJSON would, telling sax each part in order (with the values ParseJSON
// would hold) instead of building a value, when the text is well-formed JSON that needs no
// mending; false for any other text, sax then told only part of it: the caller reads such a
// text with ParseJSON, which mends it or says why it fails. sax's parse_error is never called;
// a sax method that returns false stops the reading, which then returns false.
bool ReadPlainJSON(std::string_view text, nlohmann::json_sax<Json>& sax);

// The first byte from p on (before end) that a JSON string cannot hold as it is written: a
// control character, a byte from 0x80 up, a quote or a backslash; end when there is none. A
// string's bytes up to there read and write back unchanged. Eight bytes are looked at a time:
// a word passes when none of its bytes is one of those; in the word that holds one, the first
// such byte is found from the word's marks (on a little-endian machine) or a byte at a time.
inline const char* PlainJSONTextEnd(const char* p, const char* end) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
  // The high bit of each byte of v that is zero (exact up to the first such byte).
  auto zeros = [](std::uint64_t v) { return (v - kOnes) & ~v; };
  while (end - p >= 8) {
    std::uint64_t x = 0;
    std::memcpy(&x, p, sizeof x);
    const std::uint64_t special =
        (((x - kOnes * 0x20) & ~x) | zeros(x ^ (kOnes * '"')) | zeros(x ^ (kOnes * '\\')) | x) &
        kHigh;
    if (special != 0) {
      if constexpr (std::endian::native == std::endian::little) {
        return p + std::countr_zero(special) / 8;
      }
      break;
    }
    p += sizeof x;
  }
  while (p < end) {
    const auto b = static_cast<unsigned char>(*p);
    if (b < 0x20 || b >= 0x80 || b == '"' || b == '\\') break;
    ++p;
  }
  return p;
}

// A JSON number as the readers read it: a whole number (no fraction nor exponent) is an
// unsigned integer, or a signed one when negative, while it fits; any other number, and a whole
// one that does not fit, is a double.
struct JsonNumber {
  enum Kind { kUnsigned, kSigned, kDouble } kind = kUnsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double d = 0;
  const char* end = nullptr;  // just past the number's text
};

// Reads the number at p (before end) by JSON's grammar; false when no number begins there, or
// it is a double that is not finite.
bool ReadJSONNumber(const char* p, const char* end, JsonNumber& n);

// Lenient readers. Text of a value: a string as it is, null or absent "", any other value in
// its default text form (ToText of base/format.h).
std::string JsonText(const Json& value);
// Text of obj[key]; "" when obj is not an object or has no such key.
std::string JsonText(const Json& obj, std::string_view key);
// An integer as it is, a double cut toward zero; anything else 0. Values outside int64 clamp
// to its limits.
std::int64_t JsonInt(const Json& value);
std::int64_t JsonInt(const Json& obj, std::string_view key);
// True only for the JSON value true.
bool JsonFlag(const Json& value);
bool JsonFlag(const Json& obj, std::string_view key);
// The value itself when it is an object, else an empty object.
const Json& ObjectOrEmpty(const Json& value);
// ObjectOrEmpty of obj[key]; an empty object when obj is not an object or has no such key.
const Json& ObjectOrEmpty(const Json& obj, std::string_view key);
// obj[key]; null when obj is not an object or has no such key.
const Json& JsonMember(const Json& obj, std::string_view key);

struct JsonWriteOptions {
  int indent = -1;          // -1 compact; 2 two spaces per level, ": " after keys
  bool escapeHTML = false;  // <, > and & as \u003c, \u003e and \u0026
  bool finalNewline = false;
};

// Writes a value as Go's encoding/json does: compact output has no blanks; empty objects and
// lists are {} and []; integers and whole doubles below 1e21 as digits, other doubles in the
// shortest form that reads back the same (exponent below 1e-6 and from 1e21 up); NaN and
// infinities as null. Strings escape ", \, \n, \r, \t, other control characters as \u00XX,
// U+2028 and U+2029 always; invalid UTF-8 becomes \ufffd. Never throws for any value.
std::string WriteJSON(const Json& value, const JsonWriteOptions& options = {});
std::string WriteJSON(const OrderedJson& value, const JsonWriteOptions& options = {});

// WriteJSON(ParseJSON(text), options) without building the value: the text is read once and
// written as it is read, so a large answer costs about its written size in memory, not the
// many times more its value would. Fails as ParseJSON does.
std::string RewriteJSON(std::string_view text, const JsonWriteOptions& options = {});

// A SAX reader that writes what it is told as RewriteJSON writes the text it reads, for a caller
// that reads a text for its own ends and wants it written too (see ReadPlainJSON). Refuses
// nesting past kMaxJSONDepth as the readers do. Take gives the text written.
class JsonRewriter final : public nlohmann::json_sax<Json> {
 public:
  // size: about how long the text read is, to make room at once.
  JsonRewriter(const JsonWriteOptions& options, std::size_t size);
  ~JsonRewriter() override;
  JsonRewriter(const JsonRewriter&) = delete;
  JsonRewriter& operator=(const JsonRewriter&) = delete;

  bool null() override;
  bool boolean(bool v) override;
  bool number_integer(std::int64_t v) override;
  bool number_unsigned(std::uint64_t v) override;
  bool number_float(double v, const std::string& text) override;
  bool string(std::string& v) override;
  bool binary(binary_t& v) override;
  bool start_object(std::size_t n) override;
  bool key(std::string& k) override;
  bool end_object() override;
  bool start_array(std::size_t n) override;
  bool end_array() override;
  bool parse_error(std::size_t position, const std::string& token,
                   const nlohmann::detail::exception& e) override;

  // The text, with a final newline when the options ask for one.
  std::string Take();

 private:
  struct impl;
  JsonWriteOptions m_options;
  std::unique_ptr<impl> m_impl;
};

}  // namespace velx::base
