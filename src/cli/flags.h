// Typed command-line flags: bool, text, integer and repeatable text, with shorthand letters,
// defaults, usage texts, whether each was given, and the Go pflag layout of a flag list.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace velx::cli {

inline constexpr char kNoShorthand = '\0';

// A flag's value: reads the text given on the command line (throwing base::Error with the
// reason when the text is refused) and prints itself.
class Value {
 public:
  virtual ~Value() = default;
  virtual void Set(const std::string& text) = 0;
  virtual std::string String() const = 0;
  // The kind's name as the help shows it: "bool", "string", "int", "stringSlice", "stringArray".
  virtual std::string_view Type() const = 0;
};

struct Flag {
  std::string name;
  char shorthand = kNoShorthand;
  std::string usage;
  // The default as text ("false", "", "0", "[]" count as no default in help).
  std::string def_value;
  // What a bare flag without "=value" sets; "true" for bool flags, empty when a value is needed.
  std::string no_opt_def_value;
  // Set: the flag still works, says so when used and is left out of help and completion.
  std::string deprecated;
  bool hidden = false;
  bool required = false;
  // Whether the flag was given on the command line.
  bool changed = false;
  // Fixed candidates offered when completing the flag's value.
  std::vector<std::string> candidates;
  std::unique_ptr<Value> value;

  std::string_view Type() const { return value->Type(); }
  bool Listed() const { return !hidden && deprecated.empty(); }
};

// The flags one command defines, either for itself or for itself and every command below it.
class FlagSet {
 public:
  // Each definer sets the target (or the flag's own storage) to the default and returns the
  // flag for further settings. A second flag of the same name or shorthand is a logic_error.
  Flag& Bool(std::string name, char shorthand, bool def, std::string usage);
  Flag& BoolVar(bool* target, std::string name, char shorthand, bool def, std::string usage);
  Flag& String(std::string name, char shorthand, std::string def, std::string usage);
  Flag& StringVar(std::string* target, std::string name, char shorthand, std::string def,
                  std::string usage);
  Flag& Int(std::string name, char shorthand, std::int64_t def, std::string usage);
  Flag& IntVar(std::int64_t* target, std::string name, char shorthand, std::int64_t def,
               std::string usage);
  Flag& IntVar(int* target, std::string name, char shorthand, int def, std::string usage);
  // A length of time in Go's duration form ("2s", "1m30s", "500ms"); help shows "duration".
  Flag& DurationVar(std::chrono::nanoseconds* target, std::string name, char shorthand,
                    std::chrono::nanoseconds def, std::string usage);
  // Repeatable text: each use adds; a value is also split at commas (CSV quoting applies).
  Flag& StringSlice(std::string name, char shorthand, std::vector<std::string> def,
                    std::string usage);
  Flag& StringSliceVar(std::vector<std::string>* target, std::string name, char shorthand,
                       std::vector<std::string> def, std::string usage);
  // Repeatable text without the comma split.
  Flag& StringArray(std::string name, char shorthand, std::vector<std::string> def,
                    std::string usage);
  Flag& StringArrayVar(std::vector<std::string>* target, std::string name, char shorthand,
                       std::vector<std::string> def, std::string usage);

  // A flag made by the caller, with its value set.
  Flag& Add(std::unique_ptr<Flag> flag);

  Flag* Lookup(std::string_view name) const;
  Flag* LookupShorthand(char shorthand) const;
  // In definition order.
  const std::vector<std::unique_ptr<Flag>>& All() const { return m_flags; }
  bool Empty() const { return m_flags.empty(); }

 private:
  std::vector<std::unique_ptr<Flag>> m_flags;
};

// Typed reads of a flag's current value; a flag of another kind is a logic_error.
bool GetBool(const Flag& flag);
std::string GetString(const Flag& flag);
std::int64_t GetInt(const Flag& flag);
std::chrono::nanoseconds GetDuration(const Flag& flag);
std::vector<std::string> GetStringSlice(const Flag& flag);

// The flag list of a help text, sorted by name, hidden flags left out, one line each:
// "  -o, --output string   usage (default "table")" with the usages aligned.
std::string FlagUsages(std::vector<const Flag*> flags);

// The value name and usage text the list shows: a `name` in back quotes in the usage names the
// value (and loses its quotes), else the kind gives it ("string", "int", "strings", none for bool).
// A back-quoted text with a blank in it (`velx export open`) is a quoted command: it stays as
// written and the kind names the value.
struct UsageParts {
  std::string value_name;
  std::string usage;
};
UsageParts UnquoteUsage(const Flag& flag);

// Whether the flag's default is its kind's empty value, which help does not show.
bool DefaultIsZero(const Flag& flag);

}  // namespace velx::cli
