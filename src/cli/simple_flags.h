// The small flag mode of the programs without subcommands (the agent, the desktop app), in the
// Go flag package's conventions: one or two dashes, a value after a blank or "=", a bool flag
// set by its bare name, flags before the arguments, "-h"/"--help" printing the flag list.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace velx::cli {

class SimpleFlags {
 public:
  // program names the flag list: "Usage of <program>:".
  explicit SimpleFlags(std::string program);

  // Each definer sets the target to the default.
  void Bool(bool* target, std::string name, bool def, std::string usage);
  void String(std::string* target, std::string name, std::string def, std::string usage);
  void Int(std::int64_t* target, std::string name, std::int64_t def, std::string usage);

  // Reads the flags from the arguments after the program name, up to the first argument that is
  // no flag or after "--". Returns nothing when the program goes on; otherwise the exit code it
  // ends with: 0 after -h or --help (unless defined), 2 after a refused flag, with the complaint
  // and the flag list written to err.
  std::optional<int> Parse(const std::vector<std::string>& args, std::ostream& err);

  // The arguments after the flags.
  const std::vector<std::string>& Args() const { return m_args; }
  // Whether the flag was given.
  bool Changed(std::string_view name) const;
  // "Usage of <program>:" and one entry per flag, sorted by name.
  std::string Usage() const;

 private:
  enum class Kind { kBool, kString, kInt };
  struct Entry {
    std::string name;
    std::string usage;
    std::string def_value;
    Kind kind;
    void* target;
    bool changed = false;
  };
  Entry* Find(std::string_view name);
  const Entry* Find(std::string_view name) const;
  void Define(Entry entry);
  // The reason a value is refused, or empty.
  static std::string Set(Entry& entry, const std::string& value);

  std::string m_program;
  std::vector<Entry> m_entries;
  std::vector<std::string> m_args;
};

}  // namespace velx::cli
