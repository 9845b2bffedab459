/*
 * Defines typed command-line flags, the set that holds them and the text help prints for them. A
 * Flag owns a Value that parses text into a target and prints it back. The short creation methods
 * pass a null target to the Var forms, which put the default into a value, wrap it with MakeFlag
 * and give it to Add, where duplicates are refused. The typed getters find their way back from a
 * Flag to its concrete value by a cast. The default is kept as text from the moment of creation,
 * so FlagUsages shows it unchanged after parsing.
 */
#include "cli/flags.h"

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

#include "base/duration.h"
#include "base/errors.h"
#include "base/quote.h"
#include "base/strings.h"
#include "cli/detail.h"

namespace velx::cli {
namespace {

// Each value points at its target, or at storage of its own when the caller keeps none.
template <class T>
class Stored : public Value {
 protected:
  // A caller's target must outlive the flag. Without one the pointer leads into this very object,
  // so a plain copy would still point at the first; values are therefore kept behind a unique_ptr.
  // Only the address of m_own is taken here, before it is constructed.
  explicit Stored(T* target) : m_target(target ? target : &m_own) {}
  T* m_target;

 private:
  T m_own{};
};

class BoolValue final : public Stored<bool> {
 public:
  explicit BoolValue(bool* target) : Stored(target) {}
  // The text is parsed into a local first, so a bad one throws and leaves the target as it was.
  void Set(const std::string& text) override {
    bool v = false;
    if (!detail::ParseBool(text, v)) {
      throw base::Error("not a boolean (true or false)");
    }
    *m_target = v;
  }
  std::string String() const override { return *m_target ? "true" : "false"; }
  std::string_view Type() const override { return "bool"; }
  bool Get() const { return *m_target; }
};

class StringValue final : public Stored<std::string> {
 public:
  explicit StringValue(std::string* target) : Stored(target) {}
  void Set(const std::string& text) override { *m_target = text; }
  std::string String() const override { return *m_target; }
  std::string_view Type() const override { return "string"; }
  const std::string& Get() const { return *m_target; }
};

// Used for int and std::int64_t, which both report the type "int"; GetInt has to try the two. The
// base class depends on T, so its member is reached through this->.
template <class T>
class IntValue final : public Stored<T> {
 public:
  explicit IntValue(T* target) : Stored<T>(target) {}
  void Set(const std::string& text) override {
    std::int64_t v = 0;
    // The bit size comes from T, so a number too large for the target is reported as kRange and
    // the cast below loses nothing. With a 32-bit int, 3000000000 is refused.
    switch (detail::ParseInt(text, sizeof(T) * 8, v)) {
      case detail::IntStatus::kOk:
        break;
      case detail::IntStatus::kSyntax:
        throw base::Error("not an integer");
      case detail::IntStatus::kRange:
        throw base::Error("out of range for a " + std::to_string(sizeof(T) * 8) + "-bit integer");
    }
    *this->m_target = static_cast<T>(v);
  }
  std::string String() const override { return std::to_string(*this->m_target); }
  std::string_view Type() const override { return "int"; }
  std::int64_t Get() const { return *this->m_target; }
};

class DurationValue final : public Stored<std::chrono::nanoseconds> {
 public:
  explicit DurationValue(std::chrono::nanoseconds* target) : Stored(target) {}
  void Set(const std::string& text) override { *m_target = base::ParseDuration(text); }
  std::string String() const override { return base::FormatDuration(*m_target); }
  std::string_view Type() const override { return "duration"; }
  std::chrono::nanoseconds Get() const { return *m_target; }
};

// One line of comma-separated fields, with double quotes around a field that holds commas or
// quotes ("" inside quotes is one quote).
std::vector<std::string> ReadCSV(const std::string& text) {
  // There is at least one field: an empty text gives a single empty one, which is why SliceValue
  // does not pass empty text on. The line a,"b,c" gives a and b,c.
  std::vector<std::string> fields;
  std::size_t i = 0;
  while (true) {
    std::string field;
    if (i < text.size() && text[i] == '"') {
      // Kept so that an unclosed quote is reported where it opened, counted from 1: in a,"b the
      // quote is at index 2, so the message says column 3.
      std::size_t start = i++;
      while (true) {
        if (i >= text.size()) {
          throw base::Error(fmt::format(
              "parse error on line 1, column {}: extraneous or missing \" in quoted-field",
              start + 1));
        }
        // Two quotes in a row stand for one and the field goes on; a single one closes it.
        if (text[i] == '"') {
          if (i + 1 < text.size() && text[i + 1] == '"') {
            field += '"';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        field += text[i++];
      }
      // After the closing quote only a comma or the end may follow: "a"b fails at column 4.
      if (i < text.size() && text[i] != ',') {
        throw base::Error(fmt::format(
            "parse error on line 1, column {}: extraneous or missing \" in quoted-field", i + 1));
      }
    } else {
      while (i < text.size() && text[i] != ',') {
        if (text[i] == '"') {
          throw base::Error(
              fmt::format("parse error on line 1, column {}: bare \" in non-quoted-field", i + 1));
        }
        field += text[i++];
      }
    }
    fields.push_back(std::move(field));
    // Tested before the comma is skipped, so a text that ends in a comma goes round once more and
    // yields an empty last field: "a," gives a and "".
    if (i >= text.size()) break;
    ++i;  // the comma
  }
  return fields;
}

// Writes a list in the form ReadCSV reads: the two items a,b and c become "a,b",c with quotes
// around the first.
std::string WriteCSV(const std::vector<std::string>& fields) {
  std::string out;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ',';
    const std::string& f = fields[i];
    // A leading space, a comma, a quote, a line break or the exact text \. calls for quotes. An
    // empty field is written bare, so a list of one empty text prints like an empty list. The
    // emptiness test comes first, so DecodeRune is not given an empty text.
    bool quote = !f.empty() && (f == "\\." || f.find_first_of(",\"\r\n") != std::string::npos ||
                                base::IsSpace(base::DecodeRune(f).rune));
    if (!quote) {
      out += f;
      continue;
    }
    out += '"';
    for (char c : f) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    out += '"';
  }
  return out;
}

// Serves both list types. With splitting on, "a,b" adds two items; with it off, the same text is
// one item, comma included.
class SliceValue final : public Stored<std::vector<std::string>> {
 public:
  // The default is stored directly and not through Set, so m_set stays false and the first use on
  // the command line can still replace it.
  SliceValue(std::vector<std::string>* target, bool split, std::vector<std::string> def)
      : Stored(target), m_split(split) {
    *m_target = std::move(def);
  }
  // Items are parsed before the list is touched, so a malformed text throws without losing what
  // was there. Empty text in split mode adds nothing but still clears the default. With default
  // [a], the uses "b,c" and "d" leave b, c and d.
  void Set(const std::string& text) override {
    std::vector<std::string> items;
    if (!m_split) {
      items.push_back(text);
    } else if (!text.empty()) {
      items = ReadCSV(text);
    }
    // The first use replaces the default; later uses add to it.
    if (!m_set) m_target->clear();
    m_target->insert(m_target->end(), items.begin(), items.end());
    m_set = true;
  }
  std::string String() const override { return "[" + WriteCSV(*m_target) + "]"; }
  std::string_view Type() const override { return m_split ? "stringSlice" : "stringArray"; }
  const std::vector<std::string>& Get() const { return *m_target; }

 private:
  bool m_split;
  // Turns true with the first Set that succeeds and stays so.
  bool m_set = false;
};

// The value must already hold its default, since def_value is read from it here and stays fixed. A
// bool gets "true" as its value when none is written, which also tells completion that the next
// word is not its value.
std::unique_ptr<Flag> MakeFlag(std::string name, char shorthand, std::string usage,
                               std::unique_ptr<Value> value) {
  auto flag = std::make_unique<Flag>();
  flag->name = std::move(name);
  flag->shorthand = shorthand;
  flag->usage = std::move(usage);
  flag->value = std::move(value);
  flag->def_value = flag->value->String();
  if (flag->value->Type() == "bool") flag->no_opt_def_value = "true";
  return flag;
}

// Asking for the wrong type is a mistake in the program, not in what the user typed, hence
// logic_error instead of base::Error. The kind serves only the message.
template <class V>
const V& As(const Flag& flag, std::string_view kind) {
  auto* v = dynamic_cast<const V*>(flag.value.get());
  if (!v) throw std::logic_error(fmt::format("flag --{} is not a {} flag", flag.name, kind));
  return *v;
}

}  // namespace

// Both names are checked before the flag is stored, so a refused flag leaves the set as it was.
// Flags are held by pointer, so the returned reference stays good when more are added.
Flag& FlagSet::Add(std::unique_ptr<Flag> flag) {
  if (Lookup(flag->name)) {
    throw std::logic_error("flag redefined: " + flag->name);
  }
  if (flag->shorthand != kNoShorthand && LookupShorthand(flag->shorthand)) {
    throw std::logic_error(
        fmt::format("shorthand -{} of --{} is already used", flag->shorthand, flag->name));
  }
  m_flags.push_back(std::move(flag));
  return *m_flags.back();
}

Flag& FlagSet::Bool(std::string name, char shorthand, bool def, std::string usage) {
  return BoolVar(nullptr, std::move(name), shorthand, def, std::move(usage));
}

// The default goes through Set like typed text and reaches the target at once, so the caller's
// variable holds it even if nothing is ever parsed.
Flag& FlagSet::BoolVar(bool* target, std::string name, char shorthand, bool def,
                       std::string usage) {
  auto value = std::make_unique<BoolValue>(target);
  value->Set(def ? "true" : "false");
  return Add(MakeFlag(std::move(name), shorthand, std::move(usage), std::move(value)));
}

Flag& FlagSet::String(std::string name, char shorthand, std::string def, std::string usage) {
  return StringVar(nullptr, std::move(name), shorthand, std::move(def), std::move(usage));
}

Flag& FlagSet::StringVar(std::string* target, std::string name, char shorthand, std::string def,
                         std::string usage) {
  auto value = std::make_unique<StringValue>(target);
  value->Set(def);
  return Add(MakeFlag(std::move(name), shorthand, std::move(usage), std::move(value)));
}

Flag& FlagSet::Int(std::string name, char shorthand, std::int64_t def, std::string usage) {
  // The cast names the 64-bit overload, so def keeps its full width.
  return IntVar(static_cast<std::int64_t*>(nullptr), std::move(name), shorthand, def,
                std::move(usage));
}

Flag& FlagSet::IntVar(std::int64_t* target, std::string name, char shorthand, std::int64_t def,
                      std::string usage) {
  auto value = std::make_unique<IntValue<std::int64_t>>(target);
  value->Set(std::to_string(def));
  return Add(MakeFlag(std::move(name), shorthand, std::move(usage), std::move(value)));
}

Flag& FlagSet::IntVar(int* target, std::string name, char shorthand, int def, std::string usage) {
  auto value = std::make_unique<IntValue<int>>(target);
  value->Set(std::to_string(def));
  return Add(MakeFlag(std::move(name), shorthand, std::move(usage), std::move(value)));
}

Flag& FlagSet::DurationVar(std::chrono::nanoseconds* target, std::string name, char shorthand,
                           std::chrono::nanoseconds def, std::string usage) {
  auto value = std::make_unique<DurationValue>(target);
  // The default makes a round trip through text, so FormatDuration has to write a form that
  // ParseDuration reads.
  value->Set(base::FormatDuration(def));
  return Add(MakeFlag(std::move(name), shorthand, std::move(usage), std::move(value)));
}

Flag& FlagSet::StringSlice(std::string name, char shorthand, std::vector<std::string> def,
                           std::string usage) {
  return StringSliceVar(nullptr, std::move(name), shorthand, std::move(def), std::move(usage));
}

Flag& FlagSet::StringSliceVar(std::vector<std::string>* target, std::string name, char shorthand,
                              std::vector<std::string> def, std::string usage) {
  return Add(MakeFlag(std::move(name), shorthand, std::move(usage),
                      std::make_unique<SliceValue>(target, true, std::move(def))));
}

Flag& FlagSet::StringArray(std::string name, char shorthand, std::vector<std::string> def,
                           std::string usage) {
  return StringArrayVar(nullptr, std::move(name), shorthand, std::move(def), std::move(usage));
}

Flag& FlagSet::StringArrayVar(std::vector<std::string>* target, std::string name, char shorthand,
                              std::vector<std::string> def, std::string usage) {
  return Add(MakeFlag(std::move(name), shorthand, std::move(usage),
                      std::make_unique<SliceValue>(target, false, std::move(def))));
}

Flag* FlagSet::Lookup(std::string_view name) const {
  for (const auto& f : m_flags) {
    if (f->name == name) return f.get();
  }
  return nullptr;
}

Flag* FlagSet::LookupShorthand(char shorthand) const {
  // Flags without a shorthand store this same value, so the search would otherwise return the
  // first of them.
  if (shorthand == kNoShorthand) return nullptr;
  for (const auto& f : m_flags) {
    if (f->shorthand == shorthand) return f.get();
  }
  return nullptr;
}

bool GetBool(const Flag& flag) { return As<BoolValue>(flag, "bool").Get(); }
std::string GetString(const Flag& flag) { return As<StringValue>(flag, "string").Get(); }
// The int form is tried first; if the flag holds neither width, As throws.
std::int64_t GetInt(const Flag& flag) {
  if (auto* small = dynamic_cast<const IntValue<int>*>(flag.value.get())) return small->Get();
  return As<IntValue<std::int64_t>>(flag, "int").Get();
}
std::chrono::nanoseconds GetDuration(const Flag& flag) {
  return As<DurationValue>(flag, "duration").Get();
}
// Works for stringSlice and stringArray alike, as both are a SliceValue, and returns a copy of the
// list.
std::vector<std::string> GetStringSlice(const Flag& flag) {
  return As<SliceValue>(flag, "repeatable text").Get();
}

// Splits a usage text into the value's name and the text to show: "write to `file`" gives the name
// "file" and "write to file". Without such a name the type stands in, and a bool has none.
UsageParts UnquoteUsage(const Flag& flag) {
  UsageParts parts{"", flag.usage};
  auto open = flag.usage.find('`');
  if (open != std::string::npos) {
    // When no blank follows at all, the search below gives npos, the largest value, so the
    // comparison with close holds in that case too.
    auto close = flag.usage.find('`', open + 1);
    // A back-quoted text with a blank in it quotes a command, not the value's name: it keeps
    // its quotes and the type names the value.
    if (close != std::string::npos &&
        flag.usage.find_first_of(" \t\n", open + 1) > close) {
      parts.value_name = flag.usage.substr(open + 1, close - open - 1);
      parts.usage = flag.usage.substr(0, open) + parts.value_name + flag.usage.substr(close + 1);
      return parts;
    }
  }
  std::string_view type = flag.Type();
  if (type == "bool") {
    parts.value_name = "";
  } else if (type == "stringSlice") {
    parts.value_name = "strings";
  } else {
    parts.value_name = std::string(type);
  }
  return parts;
}

// Compares the text that String() produced at creation, so these literals must follow any change
// in how a value prints itself, such as "0s" for a duration or "[]" for a list. A zero default is
// left out of the help.
bool DefaultIsZero(const Flag& flag) {
  std::string_view type = flag.Type();
  if (type == "bool") return flag.def_value == "false";
  if (type == "string") return flag.def_value.empty();
  if (type == "int") return flag.def_value == "0";
  if (type == "duration") return flag.def_value == "0s";
  if (type == "stringSlice" || type == "stringArray") return flag.def_value == "[]";
  return flag.def_value.empty();
}

// Works in two passes, because the usage column is known only after every head has been measured.
// The list is taken by value, so sorting does not disturb the caller's order.
std::string FlagUsages(std::vector<const Flag*> flags) {
  std::sort(flags.begin(), flags.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  struct Line {
    std::string head;
    std::string usage;
  };
  std::vector<Line> lines;
  std::size_t widest = 0;
  for (const Flag* flag : flags) {
    if (!flag->Listed()) continue;
    Line line;
    if (flag->shorthand != kNoShorthand) {
      // The prefix "  -o, " is six characters wide, the same as the blanks used for a flag without
      // a shorthand, so the long names line up.
      line.head = fmt::format("  -{}, --{}", flag->shorthand, flag->name);
    } else {
      line.head = fmt::format("      --{}", flag->name);
    }
    UsageParts parts = UnquoteUsage(*flag);
    if (!parts.value_name.empty()) line.head += " " + parts.value_name;
    if (!flag->no_opt_def_value.empty()) {
      std::string_view type = flag->Type();
      // Shows what the flag means when written without a value. For a bool that stands for true
      // this goes without saying and is left out.
      if (type == "string") {
        line.head += "[=\"" + flag->no_opt_def_value + "\"]";
      } else if (type != "bool" || flag->no_opt_def_value != "true") {
        line.head += "[=" + flag->no_opt_def_value + "]";
      }
    }
    // Measured in bytes, as is the padding below.
    widest = std::max(widest, line.head.size());
    line.usage = parts.usage;
    if (!DefaultIsZero(*flag)) {
      line.usage += flag->Type() == "string" ? " (default " + base::Quote(flag->def_value) + ")"
                                             : " (default " + flag->def_value + ")";
    }
    lines.push_back(std::move(line));
  }
  // The usage starts three columns after the longest head; its own line breaks keep that column.
  std::string indent(widest + 3, ' ');
  std::string out;
  for (const Line& line : lines) {
    out += line.head;
    // With a widest head of 20 and this one at 14, 9 blanks follow and the usage starts at column
    // 23, counted from 0.
    out += std::string(widest - line.head.size() + 3, ' ');
    for (char c : line.usage) {
      out += c;
      if (c == '\n') out += indent;
    }
    out += '\n';
  }
  return out;
}

}  // namespace velx::cli
