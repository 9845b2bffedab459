/*
 * Prints arguments by Go's Printf rules. Format walks the format string once, copies plain text,
 * gathers a verb's flags, width and precision into a Spec and passes the next argument to
 * Printer::print, which picks the conversion by the argument's kind. Printer appends to the same
 * string that Format writes to, so the order of calls is the order of the output. Mistakes such as
 * an unknown verb or a missing argument are not thrown but written into the result as "%!...".
 * ToText gives JSON values their Go text, and MakeError turns a finished message into an Error
 * with its %w cause.
 */
#include "base/format.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/duration.h"
#include "base/number.h"
#include "base/quote.h"
#include "base/strings.h"

namespace velx::base {
namespace {

using Arg = detail::FormatArg;
using Kind = Arg::Kind;

constexpr int kMaxWidth = 1000000;  // Go refuses larger widths and precisions

// The flags, width and precision of one verb. integer and floating take it by value because they
// clear zero in it, while the later items of a list must still see it unchanged.
struct Spec {
  bool minus = false, plus = false, space = false, zero = false, sharp = false;
  bool widPresent = false, precPresent = false;
  int wid = 0, prec = 0;
};

class Printer {
 public:
  explicit Printer(std::string& out) : m_out(out) {}

  void print(const Arg& a, char32_t verb, Spec spec);
  void typeName(const Arg& a);
  void badVerb(const Arg& a, char32_t verb, const Spec& spec);

 private:
  void pad(std::string_view s, const Spec& spec);
  // Zeros apply to text as well: "%05s" of "ab" gives "000ab". n must not be negative, as the cast
  // would turn it into a huge count.
  void padding(int n, const Spec& spec) {
    m_out.append(static_cast<std::size_t>(n), spec.zero ? '0' : ' ');
  }
  void text(std::string_view s, char32_t verb, const Spec& spec, const Arg& a);
  void integer(std::uint64_t u, bool isSigned, char32_t verb, Spec spec, const Arg& a);
  void floating(double f, char32_t verb, Spec spec, const Arg& a);
  template <class Json>
  void json(const Json& j, char32_t verb, const Spec& spec, const Arg& a);

  std::string& m_out;
};

// The width counts characters, not bytes: "é" under "%3s" gets two spaces although it is two bytes
// long in UTF-8. Text as wide as the width or wider is written whole, never cut.
void Printer::pad(std::string_view s, const Spec& spec) {
  int width = spec.widPresent ? spec.wid - static_cast<int>(RuneCount(s)) : 0;
  if (width <= 0) {
    m_out += s;
    return;
  }
  // Left-aligned text is filled with spaces whatever spec.zero says, since zeros on the right
  // would change a number's value.
  if (spec.minus) {
    m_out += s;
    m_out.append(static_cast<std::size_t>(width), ' ');
    return;
  }
  padding(width, spec);
  m_out += s;
}

void Printer::text(std::string_view s, char32_t verb, const Spec& spec, const Arg& a) {
  if (spec.precPresent) {
    // The precision counts characters.
    std::string_view rest = s;
    for (int n = spec.prec; n > 0 && !rest.empty(); --n) rest.remove_prefix(DecodeRune(rest).size);
    // rest is what lies beyond the precision, so the head before it is kept. The cut comes before
    // quoting: "%.2q" of "abc" still gets its closing quote after the b.
    s = s.substr(0, s.size() - rest.size());
  }
  switch (verb) {
    case 'v':
    case 's':
    case 'w':
      pad(s, spec);
      return;
    case 'q':
      pad(Quote(s), spec);
      return;
    case 'x':
    case 'X': {
      const char* digits = verb == 'x' ? "0123456789abcdef" : "0123456789ABCDEF";
      std::string hex;
      // For the text "hi", "%x" gives "6869", "% x" gives "68 69", "%#x" gives "0x6869" with one
      // prefix, and "%# x" gives "0x68 0x69" with a prefix on each byte.
      for (std::size_t i = 0; i < s.size(); ++i) {
        if (spec.space && i > 0) hex += ' ';
        if (spec.sharp && (spec.space || i == 0)) hex += verb == 'x' ? "0x" : "0X";
        auto c = static_cast<unsigned char>(s[i]);
        hex += digits[c >> 4];
        hex += digits[c & 0xF];
      }
      pad(hex, spec);
      return;
    }
    default:
      badVerb(a, verb, spec);
  }
}

// u holds the bits of the value, and isSigned says whether its top bit is a sign. The digits are
// built first; then zeros, base prefix and sign go in front in that order, so -255 under "%#x"
// comes out as "-0xff".
void Printer::integer(std::uint64_t u, bool isSigned, char32_t verb, Spec spec, const Arg& a) {
  unsigned base = 10;
  // The character after the sixteen digits is the letter of the hex prefix, so %X gets "0X" from
  // its own table.
  const char* digits = "0123456789abcdefx";
  switch (verb) {
    case 'v':
    case 'd':
      break;
    case 'b':
      base = 2;
      break;
    case 'o':
    case 'O':
      base = 8;
      break;
    case 'x':
      base = 16;
      break;
    case 'X':
      base = 16;
      digits = "0123456789ABCDEFX";
      break;
    case 'c':
      // A negative argument arrives as a huge unsigned number, so this one test replaces both
      // negative values and those past the last code point.
      pad(EncodeRune(u > 0x10FFFF ? kRuneError : static_cast<char32_t>(u)), spec);
      return;
    case 'q':
      pad(QuoteRune(u > 0x10FFFF ? kRuneError : static_cast<char32_t>(u)), spec);
      return;
    case 'U': {
      std::string s = "U+";
      std::string hex;
      // Zero leaves hex empty, and the fill to four digits below makes it "U+0000"; 0x41 gives
      // "U+0041", and 0x1F600 keeps its five digits.
      for (std::uint64_t v = u; v > 0; v /= 16) hex.insert(hex.begin(), "0123456789ABCDEF"[v % 16]);
      if (hex.size() < 4) hex.insert(0, 4 - hex.size(), '0');
      pad(s + hex, spec);
      return;
    }
    default:
      badVerb(a, verb, spec);
      return;
  }
  bool negative = isSigned && static_cast<std::int64_t>(u) < 0;
  // Negating the unsigned bits also works for the smallest int64, whose magnitude 2^63 does not
  // fit in a signed value.
  if (negative) u = ~u + 1;
  int prec = 0;
  if (spec.precPresent) {
    prec = spec.prec;
    // An explicit precision of 0 prints no digits for the value 0: "%.0d" gives nothing and
    // "%5.0d" gives five spaces.
    if (prec == 0 && u == 0) {
      // Nothing but the padding.
      spec.zero = false;
      if (spec.widPresent) padding(spec.wid, spec);
      return;
    }
  } else if (spec.zero && !spec.minus && spec.widPresent) {
    // Zero padding is done as a minimum digit count so that the sign stays in front: "%05d" of -42
    // lowers prec to 4, pads the digits to "0042" and ends as "-0042". An explicit precision takes
    // the other branch and switches zero padding off.
    prec = spec.wid;
    if (negative || spec.plus || spec.space) --prec;  // room for the sign
  }
  std::string body;
  // The loop runs at least once, so 0 gives the digit "0" and body[0] below exists.
  do {
    body.insert(body.begin(), digits[u % base]);
    u /= base;
  } while (u > 0);
  if (static_cast<int>(body.size()) < prec)
    body.insert(0, static_cast<std::size_t>(prec) - body.size(), '0');
  if (spec.sharp) {
    if (base == 2) body.insert(0, "0b");
    // A number that already starts with 0 gets no second one: 8 gives "010", but 0 stays "0".
    if (base == 8 && body[0] != '0') body.insert(0, "0");
    if (base == 16) body.insert(0, std::string("0") + digits[16]);
  }
  if (verb == 'O') body.insert(0, "0o");
  if (negative) {
    body.insert(0, "-");
  } else if (spec.plus) {
    body.insert(0, "+");
  } else if (spec.space) {
    body.insert(0, " ");
  }
  spec.zero = false;  // the zeros are in place already
  pad(body, spec);
}

void Printer::floating(double f, char32_t verb, Spec spec, const Arg& a) {
  char fmt = 'g';
  // -1 means that no precision was asked for. The f and e verbs replace it with 6, and a precision
  // in the format overrides either value.
  int prec = -1;
  switch (verb) {
    case 'v':
      break;
    case 'g':
    case 'G':
      fmt = static_cast<char>(verb);
      break;
    case 'f':
    case 'F':
      fmt = 'f';
      prec = 6;
      break;
    case 'e':
    case 'E':
      fmt = static_cast<char>(verb);
      prec = 6;
      break;
    default:
      badVerb(a, verb, spec);
      return;
  }
  if (spec.precPresent) prec = spec.prec;
  std::string num = FormatFloat(f, fmt, prec);
  // From here num[0] is a sign or, after the next line, a space, so num[1] is the first character
  // of the number itself. The tests below rely on that; a plus that nobody asked for is dropped at
  // the end.
  if (num[0] != '-' && num[0] != '+') num.insert(0, "+");
  if (spec.space && num[0] == '+' && !spec.plus) num[0] = ' ';
  if (num[1] == 'I' || num[1] == 'N') {
    // Infinities and NaN are never padded with zeros; NaN shows a sign only when asked.
    spec.zero = false;
    if (num[1] == 'N' && !spec.space && !spec.plus) num.erase(0, 1);
    pad(num, spec);
    return;
  }
  if (spec.plus || num[0] != '+') {
    // With zero padding the sign goes before the zeros.
    if (spec.zero && !spec.minus && spec.widPresent && spec.wid > static_cast<int>(num.size())) {
      // "%+08.2f" of 3.14159 has num "+3.14", five characters: the sign is written, then three
      // zeros, then "3.14", giving "+0003.14". Handing num to pad instead would put the zeros
      // before the sign.
      m_out += num[0];
      padding(spec.wid - static_cast<int>(num.size()), spec);
      m_out.append(num, 1);
      return;
    }
    pad(num, spec);
    return;
  }
  // A positive number without a sign flag loses its plus before the width is measured, so the sign
  // takes no room: "%6.2f" of 3.14159 gets two spaces before "3.14".
  pad(std::string_view(num).substr(1), spec);
}

template <class Json>
void Printer::json(const Json& j, char32_t verb, const Spec& spec, const Arg& a) {
  Arg item;
  switch (j.type()) {
    case nlohmann::json::value_t::string:
      text(j.template get_ref<const std::string&>(), verb, spec, a);
      return;
    case nlohmann::json::value_t::boolean:
      item.kind = Kind::Bool;
      item.b = j.template get<bool>();
      print(item, verb, spec);
      return;
    case nlohmann::json::value_t::null:
      print(item, verb, spec);
      return;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      // %v and %s leave the switch and print through ToText, which treats numbers as doubles.
      // Other verbs use the stored type, so a large integer under %d does not lose digits in a
      // double.
      if (verb == 'v' || verb == 's') break;
      if (j.is_number_integer() && j.is_number_unsigned()) {
        integer(j.template get<std::uint64_t>(), false, verb, spec, a);
      } else if (j.is_number_integer()) {
        integer(static_cast<std::uint64_t>(j.template get<std::int64_t>()), true, verb, spec, a);
      } else if (verb == 'd' && WholeInt64(j.template get<double>())) {
        // A stored double prints under %d only if WholeInt64 yields a value for it. Otherwise it
        // goes to floating, which has no d and reports a bad verb with the type float64.
        integer(static_cast<std::uint64_t>(*WholeInt64(j.template get<double>())), true, verb, spec,
                a);
      } else {
        floating(j.template get<double>(), verb, spec, a);
      }
      return;
    default:
      break;
  }
  if (verb == 'v' || verb == 's' || verb == 'q') {
    // Arrays and objects are turned into one text first, so width and precision apply to the whole
    // of it, unlike a List, where they apply to each item.
    text(ToText(j), verb, spec, a);
    return;
  }
  badVerb(a, verb, spec);
}

void Printer::print(const Arg& a, char32_t verb, Spec spec) {
  switch (a.kind) {
    case Kind::Nil:
      if (verb == 'v') {
        pad("<nil>", spec);
        return;
      }
      badVerb(a, verb, spec);
      return;
    case Kind::Text:
      text(a.text, verb, spec, a);
      return;
    case Kind::Int:
      integer(static_cast<std::uint64_t>(a.i), true, verb, spec, a);
      return;
    case Kind::Uint:
      integer(a.u, false, verb, spec, a);
      return;
    case Kind::Bool:
      if (verb == 'v' || verb == 't') {
        pad(a.b ? "true" : "false", spec);
        return;
      }
      badVerb(a, verb, spec);
      return;
    case Kind::Float:
      floating(a.f, verb, spec, a);
      return;
    case Kind::Duration:
      // The text verbs show Go's duration form; the rest work on the nanosecond count, so 1.5s
      // under "%d" gives 1500000000.
      if (verb == 'v' || verb == 's' || verb == 'q' || verb == 'x' || verb == 'X') {
        text(FormatDuration(Duration(a.i)), verb, spec, a);
        return;
      }
      integer(static_cast<std::uint64_t>(a.i), true, verb, spec, a);
      return;
    case Kind::Path:
      text(static_cast<const std::filesystem::path*>(a.object)->string(), verb, spec, a);
      return;
    case Kind::Exception:
      if (verb == 'v' || verb == 's' || verb == 'w' || verb == 'q' || verb == 'x' || verb == 'X') {
        text(Message(*static_cast<const std::exception*>(a.object)), verb, spec, a);
        return;
      }
      badVerb(a, verb, spec);
      return;
    case Kind::ExceptionPtr: {
      const auto& e = *static_cast<const std::exception_ptr*>(a.object);
      if (!e) {
        // An empty pointer prints as a nil argument does: "<nil>" under %v, a bad verb under
        // others.
        print(Arg{}, verb, spec);
        return;
      }
      if (verb == 'v' || verb == 's' || verb == 'w' || verb == 'q' || verb == 'x' || verb == 'X') {
        text(Message(e), verb, spec, a);
        return;
      }
      badVerb(a, verb, spec);
      return;
    }
    case Kind::Json:
      json(*static_cast<const nlohmann::json*>(a.object), verb, spec, a);
      return;
    case Kind::OrderedJson:
      json(*static_cast<const nlohmann::ordered_json*>(a.object), verb, spec, a);
      return;
    case Kind::List: {
      std::vector<Arg> items;
      a.expand(a.object, items);
      m_out += '[';
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) m_out += ' ';
        // The spec goes to each item and the brackets stay unpadded: "%03d" of 1 and 2 gives "[001
        // 002]". Nested lists recurse.
        print(items[i], verb, spec);
      }
      m_out += ']';
      return;
    }
  }
}

void Printer::typeName(const Arg& a) {
  switch (a.kind) {
    case Kind::Nil:
      m_out += "<nil>";
      return;
    case Kind::Text:
    case Kind::Path:
      m_out += "string";
      return;
    case Kind::Int:
      m_out += "int";
      return;
    case Kind::Uint:
      m_out += "uint";
      return;
    case Kind::Bool:
      m_out += "bool";
      return;
    case Kind::Float:
      m_out += "float64";
      return;
    case Kind::Duration:
      m_out += "time.Duration";
      return;
    case Kind::Exception:
    case Kind::ExceptionPtr:
      m_out += "error";
      return;
    case Kind::List:
      m_out += "[]";
      return;
    case Kind::Json:
    case Kind::OrderedJson: {
      const nlohmann::json::value_t type =
          a.kind == Kind::Json ? static_cast<const nlohmann::json*>(a.object)->type()
                               : static_cast<const nlohmann::ordered_json*>(a.object)->type();
      // An empty value of the same type lets the checks below serve both JSON classes without
      // copying the argument's content.
      const nlohmann::json j(type);
      if (j.is_string()) m_out += "string";
      if (j.is_boolean()) m_out += "bool";
      if (j.is_number()) m_out += "float64";
      if (j.is_array()) m_out += "[]interface {}";
      if (j.is_object()) m_out += "map[string]interface {}";
      if (j.is_null()) m_out += "<nil>";
      return;
    }
  }
}

// Go's badVerb: "%!z(type=value)" with the value in its %v form, or "%!z(<nil>)".
void Printer::badVerb(const Arg& a, char32_t verb, const Spec& spec) {
  m_out += "%!";
  AppendRune(m_out, verb);
  m_out += '(';
  bool nil = a.kind == Kind::Nil ||
             (a.kind == Kind::ExceptionPtr && !*static_cast<const std::exception_ptr*>(a.object));
  if (nil) {
    m_out += "<nil>";
  } else {
    typeName(a);
    m_out += '=';
    // This cannot come back to badVerb without end, because print accepts 'v' for every kind. The
    // spec still applies: "%5z" of 5 gives "%!z(int=    5)".
    print(a, 'v', spec);
  }
  m_out += ')';
}

// Digits at format[i...] as a width or precision; absent, or too large, gives false.
bool parseNumber(std::string_view format, std::size_t& i, int& number) {
  std::size_t start = i;
  number = 0;
  bool tooLarge = false;
  for (; i < format.size() && format[i] >= '0' && format[i] <= '9'; ++i) {
    // Testing before the multiplication keeps number at 10000009 or less, so it cannot overflow.
    // The remaining digits are still passed over; otherwise the caller would take one of them for
    // the verb.
    if (number > kMaxWidth) {
      tooLarge = true;
      continue;
    }
    number = number * 10 + (format[i] - '0');
  }
  if (tooLarge || number > kMaxWidth) {
    number = 0;
    return false;
  }
  return i > start;
}

// The integer argument of a "*" width or precision.
bool intFromArg(std::span<const Arg> args, std::size_t& argNum, int& number) {
  number = 0;
  if (argNum >= args.size()) return false;
  // The argument is used up even when it is unfit, so later verbs keep their own: "%*d" with "x"
  // and 7 gives "%!(BADWIDTH)7".
  const Arg& a = args[argNum++];
  if (a.kind == Kind::Int && a.i >= -kMaxWidth && a.i <= kMaxWidth) {
    number = static_cast<int>(a.i);
    return true;
  }
  if (a.kind == Kind::Uint && a.u <= kMaxWidth) {
    number = static_cast<int>(a.u);
    return true;
  }
  return false;
}

// An empty exception_ptr does not count as an error, so %w never records a cause that is not
// there.
bool isError(const Arg& a) {
  return a.kind == Kind::Exception ||
         (a.kind == Kind::ExceptionPtr && *static_cast<const std::exception_ptr*>(a.object));
}

// Appends the text form of value: written into one text, so a deep value costs its length.
template <class Json>
void appendText(std::string& out, const Json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      out += "<nil>";
      return;
    case nlohmann::json::value_t::boolean:
      out += value.template get<bool>() ? "true" : "false";
      return;
    case nlohmann::json::value_t::string:
      out += value.template get_ref<const std::string&>();
      return;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      // A decoded JSON number is a double to Go, whole or not.
      out += FormatFloat(value.template get<double>());
      return;
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const Json& item : value) {
        if (!first) out += ' ';
        appendText(out, item);
        first = false;
      }
      out += ']';
      return;
    }
    case nlohmann::json::value_t::object: {
      // Go prints a map's keys in order.
      std::vector<std::pair<const std::string*, const Json*>> members;
      // Pointers to keys and values are sorted, so nothing is copied. An ordered_json object
      // iterates in insertion order and needs the sort: {"b":[1,"x"],"a":null} becomes
      // "map[a:<nil> b:[1 x]]".
      for (auto it = value.begin(); it != value.end(); ++it) members.emplace_back(&it.key(), &*it);
      std::sort(members.begin(), members.end(),
                [](const auto& x, const auto& y) { return *x.first < *y.first; });
      out += "map[";
      bool first = true;
      for (const auto& [key, item] : members) {
        if (!first) out += ' ';
        out += *key;
        out += ':';
        appendText(out, *item);
        first = false;
      }
      out += ']';
      return;
    }
    default:
      return;
  }
}

template <class Json>
std::string toText(const Json& value) {
  std::string out;
  appendText(out, value);
  return out;
}

}  // namespace

std::string ToText(const nlohmann::json& value) { return toText(value); }
std::string ToText(const nlohmann::ordered_json& value) { return toText(value); }

namespace detail {

// When wrapped is given, *wrapped must be null on entry: it is set only while null, to the first
// %w argument that holds an error. It points into args and must not be used after they are gone.
std::string Format(std::string_view format, std::span<const FormatArg> args,
                   const FormatArg** wrapped) {
  std::string out;
  Printer printer(out);
  const std::size_t end = format.size();
  std::size_t argNum = 0;
  std::size_t i = 0;
  while (i < end) {
    std::size_t lasti = i;
    while (i < end && format[i] != '%') ++i;
    out.append(format, lasti, i - lasti);
    if (i >= end) break;
    ++i;  // the '%'
    Spec spec;
    for (; i < end; ++i) {
      char c = format[i];
      if (c == '#') {
        spec.sharp = true;
      } else if (c == '0') {
        // Together with the '-' branch this makes the order of the flags irrelevant: "%-05d" and
        // "%0-5d" both align left with spaces.
        spec.zero = !spec.minus;  // zeros only on the left
      } else if (c == '+') {
        spec.plus = true;
      } else if (c == '-') {
        spec.minus = true;
        spec.zero = false;
      } else if (c == ' ') {
        spec.space = true;
      } else {
        break;
      }
    }
    // Width.
    if (i < end && format[i] == '*') {
      ++i;
      spec.widPresent = intFromArg(args, argNum, spec.wid);
      if (!spec.widPresent) out += "%!(BADWIDTH)";
      if (spec.wid < 0) {
        // A negative width from an argument means left-aligned: "%*d" with -5 and 42 gives "42"
        // and three spaces. pad and padding therefore never see a negative width.
        spec.wid = -spec.wid;
        spec.minus = true;
        spec.zero = false;
      }
    } else {
      // Without digits, or with a number above kMaxWidth, the value prints unpadded and no error
      // text is added.
      spec.widPresent = parseNumber(format, i, spec.wid);
    }
    // Precision.
    if (i + 1 < end && format[i] == '.') {
      ++i;
      if (i < end && format[i] == '*') {
        ++i;
        spec.precPresent = intFromArg(args, argNum, spec.prec);
        if (spec.prec < 0) {
          // A negative precision from an argument counts as none given and is also reported as
          // BADPREC just below.
          spec.prec = 0;
          spec.precPresent = false;
        }
        if (!spec.precPresent) out += "%!(BADPREC)";
      } else {
        spec.precPresent = parseNumber(format, i, spec.prec);
        if (!spec.precPresent) {
          // A point without usable digits means precision 0, not the verb's default, so "%.d" of 0
          // prints nothing.
          spec.prec = 0;
          spec.precPresent = true;
        }
      }
    }
    if (i >= end) {
      // The format ended inside a verb, as in "%5". Leaving the loop still reaches the check for
      // unused arguments below.
      out += "%!(NOVERB)";
      break;
    }
    // The verb is read as a whole character, so a non-ASCII one appears intact in an error text
    // and i never stops in the middle of it.
    DecodedRune d = DecodeRune(format.substr(i));
    char32_t verb = d.rune;
    i += d.size;
    if (verb == '%') {
      // "%%" uses up no argument, and flags or a width before the second sign have no effect.
      out += '%';
      continue;
    }
    // Tested after the "%%" case, which needs no argument. "%d" with nothing left gives
    // "%!d(MISSING)", and the walk goes on.
    if (argNum >= args.size()) {
      out += "%!";
      AppendRune(out, verb);
      out += "(MISSING)";
      continue;
    }
    const FormatArg& arg = args[argNum++];
    if (verb == 'w') {
      if (!isError(arg)) {
        // Go's %!w(type=value); a nil error gives %!w(<nil>).
        printer.badVerb(arg, verb, spec);
        continue;
      }
      if (wrapped && !*wrapped) *wrapped = &arg;
    }
    if (verb == 'v') {
      spec.sharp = false;  // no Go-syntax or field-name forms
      spec.plus = false;
    }
    printer.print(arg, verb, spec);
  }
  if (argNum < args.size()) {
    out += "%!(EXTRA ";
    // Arguments that no verb used are listed with their types: the format "a" with 1 and "b" gives
    // "a%!(EXTRA int=1, string=b)".
    for (std::size_t k = argNum; k < args.size(); ++k) {
      if (k > argNum) out += ", ";
      const FormatArg& arg = args[k];
      bool nil = arg.kind == Kind::Nil || (arg.kind == Kind::ExceptionPtr &&
                                           !*static_cast<const std::exception_ptr*>(arg.object));
      if (nil) {
        out += "<nil>";
        continue;
      }
      printer.typeName(arg);
      out += '=';
      // A fresh Spec keeps the last verb's width and flags out of this list.
      printer.print(arg, 'v', Spec{});
    }
    out += ')';
  }
  return out;
}

// message already contains the cause's text where %w stood, so the Error is built directly; Wrap
// would add that text a second time.
Error MakeError(std::string message, const FormatArg* wrapped) {
  if (!wrapped) return Error(message);
  if (wrapped->kind == Kind::ExceptionPtr) {
    // The pointer is kept as it is, so the cause's dynamic type survives and As can find it.
    return Error(message, *static_cast<const std::exception_ptr*>(wrapped->object));
  }
  // A plain reference gives no shared ownership, so KeepCause keeps the exception being handled if
  // it is this one, or else makes a copy.
  return Error(message, KeepCause(*static_cast<const std::exception*>(wrapped->object)));
}

}  // namespace detail
}  // namespace velx::base
