// The result printer: every result of the command line in the format the user chose with
// -o/--output (an aligned table for people, JSON for programs, plain tab-separated lines for
// shell pipelines), and the short notices and done messages of commands, silenced by
// -q/--quiet and in JSON.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/json.h"

namespace velx::output {

// "table", "json" or "plain"; any other text prints as "table".
using Format = std::string;
// One table row: its cell texts.
using Row = std::vector<std::string>;
// One key/value pair of PrintKV.
using Pair = std::pair<std::string, std::string>;

inline constexpr std::string_view kTable = "table";
inline constexpr std::string_view kJSON = "json";
inline constexpr std::string_view kPlain = "plain";

// The format named by the user, in any letter case; "" gives "table". Anything else throws
// base::Error "unknown output format %q (table, json, plain)" with the name as typed.
Format Parse(std::string_view name);

// A text from outside as a terminal may show it: control characters (C0, C1, DEL) and the
// bidirectional overrides escaped, NULs shown, nothing cut (base::EscapeControls). The table,
// key/value and plain layouts show every cell this way (a key/value list keeps the line feeds of
// its values, which continue under their first line); JSON output is left as it is.
std::string Shown(std::string_view text);
// The same for a text of several lines: line feeds and tabs are kept.
std::string ShownLines(std::string_view text);
// The same keeping only line feeds: values of key/value lists and arguments of notices, which
// may continue on more lines.
std::string ShownArgument(std::string_view text);

// Prints results to W. The raw argument of the printing methods is the control plane's
// decoded answer, or null for none: JSON output prints it in place of the layout's own record.
//
// The JSON layouts throw when the writer fails, and so do the table layouts; plain lines,
// PrintText and notices ignore write errors. Nothing of a table is written before the whole
// table has been formatted.
struct Printer {
  std::ostream* W = nullptr;
  output::Format Format = std::string(kTable);
  bool Quiet = false;
  // Rewrites notice formats (not their arguments) into the edition's wording; may be empty.
  std::function<std::string(std::string_view)> Text;

  // Table: the heads in upper case, then the rows, columns two spaces apart. JSON: raw, or a
  // list with one object per row mapping each head to its cell. Plain: each row that has a
  // cell, its cells joined by tabs.
  void PrintTable(const std::vector<std::string>& heads, const std::vector<Row>& rows,
                  const base::Json& raw = nullptr) const;
  // Table: "key:" and the value, the values aligned one space after the longest "key:".
  // JSON: raw, or one object of key to value (a repeated key keeps its last value). Plain:
  // key, tab, value.
  void PrintKV(const std::vector<Pair>& pairs, const base::Json& raw = nullptr) const;
  // The value with two spaces of indentation, <, > and & as they are, and a final newline.
  void PrintJSON(const base::Json& value) const;
  // The same for a record whose members print in their own order.
  void PrintJSON(const base::OrderedJson& record) const;
  // JSON: raw, or {"output": text}. Otherwise the text without its trailing newlines and one
  // newline; nothing when that leaves it empty.
  void PrintText(std::string_view text, const base::Json& raw = nullptr) const;

  // One line, unless Quiet is set or the format is JSON. The format goes through Text first,
  // then the arguments are filled in untouched but for their control characters, which are
  // escaped as they may come from outside (Shown; line feeds are kept, for arguments of several
  // lines).
  template <class... Args>
  void Notice(std::string_view format, const Args&... args) const {
    if (silent()) return;
    writeLine(base::Sprintf(rewrite(format) + "\n", shownArg(args)...));
  }

  // JSON (quiet or not): raw, or {"ok": true}. Otherwise Notice with the format and arguments.
  template <class... Args>
  void Done(const base::Json& raw, std::string_view format, const Args&... args) const {
    if (Format == kJSON) {
      doneJSON(raw);
      return;
    }
    Notice(format, args...);
  }

 private:
  bool silent() const;
  std::string rewrite(std::string_view format) const;
  template <class T>
  static decltype(auto) shownArg(const T& value) {
    if constexpr (std::is_convertible_v<const T&, std::string_view> &&
                  !std::is_same_v<T, char>) {
      return ShownArgument(std::string_view(value));
    } else {
      return (value);
    }
  }
  void writeLine(const std::string& line) const;
  void doneJSON(const base::Json& raw) const;
};

// Writes the whole text and flushes; a failure of the writer throws base::Error "write error:
// the output could not be written".
void WriteChecked(std::ostream& w, std::string_view text);

// The display text of a decoded JSON value: "" for null, "yes" or "no", whole numbers as
// digits, other numbers in their shortest form (exponent below 1e-4 and from 1e6 up), texts
// as they are, objects as compact sorted JSON with <, > and & escaped, lists as the elements'
// texts joined by ",".
std::string Str(const base::Json& value);

// A byte count for people in powers of 1000 ("999 B", "1.5 kB", "1.2 MB", up to "PB"); a value
// that is not a number goes through Str.
std::string Bytes(const base::Json& value);

// The keys of a decoded JSON object in ascending byte order; none for any other value.
std::vector<std::string> Keys(const base::Json& object);

}  // namespace velx::output
