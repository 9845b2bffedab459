#include "base/json.h"

#include <cmath>
#include <limits>
#include <optional>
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

// The text with every invalid byte replaced by U+FFFD; nullopt when it is valid as it is.
std::optional<std::string> repairUTF8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    DecodedRune r = DecodeRune(s.substr(i));
    if (isInvalidAt(s, i, r)) break;
    i += r.size;
  }
  if (i == s.size()) return std::nullopt;
  std::string out(s.substr(0, i));
  while (i < s.size()) {
    DecodedRune r = DecodeRune(s.substr(i));
    if (isInvalidAt(s, i, r)) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(i, r.size));
    }
    i += r.size;
  }
  return out;
}

constexpr char kHex[] = "0123456789abcdef";

void writeString(std::string& out, std::string_view s, bool escapeHTML) {
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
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
      out += std::to_string(v.template get<std::int64_t>());
      return;
    case J::value_t::number_unsigned:
      out += std::to_string(v.template get<std::uint64_t>());
      return;
    case J::value_t::number_float: {
      // Go refuses NaN and infinities; a writer that never fails prints null for them.
      double d = v.template get<double>();
      out += std::isfinite(d) ? FormatJSONNumber(d) : "null";
      return;
    }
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

}  // namespace

Json ParseJSON(std::string_view text) {
  std::optional<std::string> repaired = repairUTF8(text);
  std::string_view input = repaired ? std::string_view(*repaired) : text;
  try {
    return Json::parse(input.begin(), input.end());
  } catch (const Json::parse_error& e) {
    // e.what() quotes the input; keep only where it failed.
    if (e.byte > input.size()) throw Error("unexpected end of JSON input");
    throw Error("invalid JSON at offset " + std::to_string(e.byte > 0 ? e.byte - 1 : 0));
  } catch (const Json::exception&) {
    throw Error("invalid JSON");
  }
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

std::string WriteJSON(const Json& value, const JsonWriteOptions& options) {
  return writeJSON(value, options);
}

std::string WriteJSON(const OrderedJson& value, const JsonWriteOptions& options) {
  return writeJSON(value, options);
}

}  // namespace velx::base
