/*
 * Keeps a table of named flags that point at variables owned by the caller, fills those variables
 * from a command line and prints the table as a flag list. The definers write the default through
 * the target pointer and register an entry with Define. Parse finds entries by name and writes
 * through the same pointer by way of Set, so the targets must outlive the parsing. An entry's kind
 * decides how its untyped target is cast, so the two must match. Flags have to be defined before
 * Parse runs, since it refuses names the table lacks.
 */
#include "cli/simple_flags.h"

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

#include "base/quote.h"
#include "cli/detail.h"

namespace velx::cli {

SimpleFlags::SimpleFlags(std::string program) : m_program(std::move(program)) {}

// Names must be unique because Find returns the first match. The push may move the entries, so
// pointers obtained from Find earlier must not be kept across a definition.
void SimpleFlags::Define(Entry entry) {
  if (Find(entry.name)) throw std::logic_error("flag redefined: " + entry.name);
  m_entries.push_back(std::move(entry));
}

void SimpleFlags::Bool(bool* target, std::string name, bool def, std::string usage) {
  *target = def;
  Define({std::move(name), std::move(usage), def ? "true" : "false", Kind::kBool, target});
}

void SimpleFlags::String(std::string* target, std::string name, std::string def,
                         std::string usage) {
  *target = def;
  // The target has taken its copy by now, so def can be moved into the entry, where Usage later
  // reads it.
  Define({std::move(name), std::move(usage), std::move(def), Kind::kString, target});
}

void SimpleFlags::Int(std::int64_t* target, std::string name, std::int64_t def, std::string usage) {
  *target = def;
  Define({std::move(name), std::move(usage), std::to_string(def), Kind::kInt, target});
}

SimpleFlags::Entry* SimpleFlags::Find(std::string_view name) {
  for (auto& e : m_entries) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

const SimpleFlags::Entry* SimpleFlags::Find(std::string_view name) const {
  // Casting const away is sound here because the other overload only searches and modifies
  // nothing.
  return const_cast<SimpleFlags*>(this)->Find(name);
}

bool SimpleFlags::Changed(std::string_view name) const {
  const Entry* e = Find(name);
  return e && e->changed;
}

// Values are parsed into a local first, so a refused one leaves both the target and changed as
// they were.
std::string SimpleFlags::Set(Entry& entry, const std::string& value) {
  switch (entry.kind) {
    case Kind::kBool: {
      bool v = false;
      if (!detail::ParseBool(value, v)) return "parse error";
      *static_cast<bool*>(entry.target) = v;
      break;
    }
    case Kind::kString:
      *static_cast<std::string*>(entry.target) = value;
      break;
    case Kind::kInt: {
      std::int64_t v = 0;
      // Base prefixes are accepted, so "0x10" stores 16, while "9223372036854775808" is one past
      // the 64-bit maximum and reports the range error.
      detail::IntStatus status = detail::ParseInt(value, 64, v);
      if (status == detail::IntStatus::kSyntax) return "parse error";
      if (status == detail::IntStatus::kRange) return "value out of range";
      *static_cast<std::int64_t*>(entry.target) = v;
      break;
    }
  }
  entry.changed = true;
  return "";
}

// Flags are set one by one, so those before a refused one keep their new values. The remaining
// arguments are stored only when parsing succeeds.
std::optional<int> SimpleFlags::Parse(const std::vector<std::string>& args, std::ostream& err) {
  auto fail = [&](const std::string& message) {
    err << message << "\n" << Usage();
    return std::optional<int>(2);
  };
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    // The first word that is no flag ends the parsing, and so does a lone "-"; both stay among the
    // arguments, whereas "--" is skipped.
    if (s.size() < 2 || s[0] != '-') break;
    std::size_t dashes = s[1] == '-' ? 2 : 1;
    if (s == "--") {
      ++i;
      break;
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
    ++i;
    std::optional<std::string> value;
    auto eq = name.find('=');
    if (eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    Entry* entry = Find(name);
    if (!entry) {
      // Reached only when the lookup failed, so a program that defines its own "help" or "h" flag
      // gets that flag instead.
      if (name == "help" || name == "h") {
        err << Usage();
        return 0;
      }
      return fail("flag provided but not defined: -" + name);
    }
    // A bool flag does not look at the next word: "-v false" sets v to true and leaves "false" as
    // the first argument. Turning it off takes "-v=false".
    if (entry->kind == Kind::kBool) {
      std::string reason = Set(*entry, value.value_or("true"));
      if (!reason.empty()) {
        return fail(value ? fmt::format("invalid boolean value {} for -{}: {}", base::Quote(*value),
                                        name, reason)
                          : fmt::format("invalid boolean flag {}: {}", name, reason));
      }
      continue;
    }
    if (!value) {
      if (i >= args.size()) return fail("flag needs an argument: -" + name);
      // The next word is the value even when it starts with a dash, so "-n -5" gives an integer
      // flag n the value -5.
      value = args[i++];
    }
    std::string reason = Set(*entry, *value);
    if (!reason.empty()) {
      return fail(
          fmt::format("invalid value {} for flag -{}: {}", base::Quote(*value), name, reason));
    }
  }
  m_args.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return std::nullopt;
}

std::string SimpleFlags::Usage() const {
  // Pointers are sorted rather than the entries, which keeps this method const and the table in
  // definition order.
  std::vector<const Entry*> sorted;
  for (const auto& e : m_entries) sorted.push_back(&e);
  std::sort(sorted.begin(), sorted.end(),
            [](const Entry* a, const Entry* b) { return a->name < b->name; });
  std::string out = m_program.empty() ? "Usage:\n" : "Usage of " + m_program + ":\n";
  for (const Entry* e : sorted) {
    std::string line = "  -" + e->name;
    std::string usage = e->usage;
    std::string value_name = e->kind == Kind::kString ? "string"
                             : e->kind == Kind::kInt  ? "int"
                                                      : "";
    auto open = usage.find('`');
    // Both quotes are needed; a single one stays in the text as written. "write to `file` first"
    // gives the value name "file" and the usage "write to file first".
    auto close = open == std::string::npos ? open : usage.find('`', open + 1);
    if (close != std::string::npos) {
      value_name = usage.substr(open + 1, close - open - 1);
      usage = usage.substr(0, open) + value_name + usage.substr(close + 1);
    }
    // The value name goes in before the length is tested: "  -v" has 4 characters and stays on one
    // line, "  -n int" has 8 and moves its usage to the next.
    if (!value_name.empty()) line += " " + value_name;
    // A one-letter bool flag keeps its usage on its own line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : usage) line += c == '\n' ? std::string("\n    \t") : std::string(1, c);
    // Compares the stored default text, not the target, so the list does not change once flags
    // have been parsed.
    bool zero = e->kind == Kind::kBool  ? e->def_value == "false"
                : e->kind == Kind::kInt ? e->def_value == "0"
                                        : e->def_value.empty();
    if (!zero) {
      line += " (default " + (e->kind == Kind::kString ? base::Quote(e->def_value) : e->def_value) +
              ")";
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace velx::cli
