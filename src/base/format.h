// Go-style formatting, so the system's message formats can be written as Go writes them.
//
// Verbs: %v (a value's ordinary form), %s (text), %d (whole number), %q (quoted text, or a quoted
// character for an integer), %w (an error's text; Errorf keeps the error as the cause), %g, %f and
// %e (numbers), %x / %X (hex of an integer or of a text's bytes), %c, %U, %t, %b, %o and %%.
// Flags "-", "0", "+", " " and "#", a width and a precision ("%-28s", "%6.0f", "%02d", "%.1f",
// "%*d"). Widths count UTF-8 characters. Locale-independent.
//
// Arguments: texts (anything convertible to std::string_view, a char, std::filesystem::path),
// integers of every width, bool, float and double, std::chrono durations (printed as
// FormatDuration), exceptions and std::exception_ptr (their what(); a null exception_ptr is
// "<nil>"), nlohmann::json (ToText, a JSON text as its text) and ranges of these (Go's slice form
// "[a b]"); ordered_json too. Mistakes print as Go does: "%!d(string=x)", "%!s(MISSING)", "%!(EXTRA
// int=1)".
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/errors.h"

namespace velx::base {

// The default text form of a value (Go's %v of a decoded JSON value): null "<nil>", true/false, a
// text as it is, a number as the double-precision value it stands for in FormatFloat's form
// (3, 1.5, 1e+06, 1e-05), a list as "[a b]" and an object as "map[k:v k2:v2]" in key order.
std::string ToText(const nlohmann::json& value);
// The same for an object that keeps its members' order; the text still lists keys in key order.
std::string ToText(const nlohmann::ordered_json& value);

namespace detail {

struct FormatArg {
  enum class Kind : std::uint8_t {
    Nil,
    Text,
    Int,
    Uint,
    Bool,
    Float,
    Duration,
    Path,
    Exception,
    ExceptionPtr,
    Json,
    OrderedJson,
    List
  };
  Kind kind = Kind::Nil;
  std::string_view text;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double f = 0;
  bool b = false;
  const void* object = nullptr;  // the path, exception, exception_ptr, json or range
  void (*expand)(const void*, std::vector<FormatArg>&) = nullptr;  // a range's items
};

template <class T>
struct IsChronoDuration : std::false_type {};
template <class Rep, class Period>
struct IsChronoDuration<std::chrono::duration<Rep, Period>> : std::true_type {};

template <class T>
inline constexpr bool kUnsupported = false;

template <class T>
FormatArg MakeArg(const T& value);

template <class Range>
void ExpandRange(const void* object, std::vector<FormatArg>& out) {
  for (const auto& item : *static_cast<const Range*>(object)) out.push_back(MakeArg(item));
}

template <class T>
FormatArg MakeArg(const T& value) {
  using Kind = FormatArg::Kind;
  FormatArg a;
  if constexpr (std::is_same_v<T, bool>) {
    a.kind = Kind::Bool;
    a.b = value;
  } else if constexpr (std::is_same_v<T, char>) {
    a.kind = Kind::Text;
    a.text = std::string_view(&value, 1);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    a.kind = Kind::Int;
    a.i = value;
  } else if constexpr (std::is_integral_v<T>) {
    a.kind = Kind::Uint;
    a.u = value;
  } else if constexpr (std::is_enum_v<T>) {
    return MakeArg(static_cast<std::underlying_type_t<T>>(value));
  } else if constexpr (std::is_floating_point_v<T>) {
    a.kind = Kind::Float;
    a.f = static_cast<double>(value);
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    a.kind = Kind::Json;
    a.object = &value;
  } else if constexpr (std::is_same_v<T, nlohmann::ordered_json>) {
    a.kind = Kind::OrderedJson;
    a.object = &value;
  } else if constexpr (std::is_same_v<T, std::exception_ptr>) {
    a.kind = Kind::ExceptionPtr;
    a.object = &value;
  } else if constexpr (std::is_base_of_v<std::exception, T>) {
    a.kind = Kind::Exception;
    a.object = static_cast<const std::exception*>(&value);
  } else if constexpr (IsChronoDuration<T>::value) {
    a.kind = Kind::Duration;
    a.i = std::chrono::duration_cast<std::chrono::nanoseconds>(value).count();
  } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
    a.kind = Kind::Path;
    a.object = &value;
  } else if constexpr (std::is_pointer_v<T> &&
                       std::is_same_v<std::remove_cv_t<std::remove_pointer_t<T>>, char>) {
    if (value != nullptr) {
      a.kind = Kind::Text;
      a.text = value;
    }
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    a.kind = Kind::Text;
    a.text = value;
  } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
  } else if constexpr (std::ranges::input_range<const T>) {
    a.kind = Kind::List;
    a.object = &value;
    a.expand = &ExpandRange<T>;
  } else {
    static_assert(kUnsupported<T>, "Sprintf: no text form for this argument type");
  }
  return a;
}

std::string Format(std::string_view format, std::span<const FormatArg> args,
                   const FormatArg** wrapped);
Error MakeError(std::string message, const FormatArg* wrapped);

}  // namespace detail

template <class... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return detail::Format(format, {}, nullptr);
  } else {
    const detail::FormatArg list[] = {detail::MakeArg(args)...};
    return detail::Format(format, list, nullptr);
  }
}

// An Error with the formatted text. The argument of the first %w, when it is an error, becomes
// the cause: an exception_ptr as it is; an exception that is the one being handled (inside a
// catch block) by identity; another base::Error as a copy; other exceptions as their text.
template <class... Args>
Error Errorf(std::string_view format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return detail::MakeError(detail::Format(format, {}, nullptr), nullptr);
  } else {
    const detail::FormatArg list[] = {detail::MakeArg(args)...};
    const detail::FormatArg* wrapped = nullptr;
    std::string text = detail::Format(format, list, &wrapped);
    return detail::MakeError(std::move(text), wrapped);
  }
}

}  // namespace velx::base
