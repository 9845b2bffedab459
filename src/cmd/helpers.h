// Helpers that the command families share to print the control plane's loosely typed answers.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "cli/command.h"
#include "cmd/app.h"
#include "output/output.h"

namespace velx::cmd {

// Appends key/value rows for value under prefix: an object's members in ascending key order
// under "prefix.key" (the key alone when prefix is empty), recursively; a list holding at least
// one object element by element under "prefix.index", counted from 0; any other list as one
// row of its elements' display texts joined by ","; any other value as one row. An empty
// object appends nothing. Never fails.
void flatten(std::string_view prefix, const base::Json& value, std::vector<output::Pair>& rows);

// Prints an answer that carries ready-made text: its "output" text, else its "raw" text,
// through the printer's text layout (JSON output prints the whole answer); any other answer,
// a list included, as JSON in every format.
void textResult(app& a, const base::Json& answer);

// Key/value rows of an object for PrintKV: first each of the names in first that the object
// holds, in that order (a name given twice gives two rows), then every other member in
// ascending byte order of the keys. A member that is an object is replaced by the rows that
// flatten makes of it under its key; every other member, lists included, gives one row of its
// display text.
std::vector<output::Pair> kvFromMap(const base::Json& object,
                                    const std::vector<std::string>& first = {});

// The value when it is an object, else an empty object. The copy is not const, so reading a
// member that it lacks gives null instead of failing.
base::Json asMap(const base::Json& value);

// A leaf command of a family: its use line, short help, examples, argument rule and action.
std::unique_ptr<cli::Command> leafCommand(std::string use, std::string shortHelp,
                                          std::string example, cli::ArgsRule args, cli::Action run);

// The display text (output::Str) of obj[key]; "" when obj is no object or lacks the key.
std::string displayText(const base::Json& obj, std::string_view key);

// The run's result printer, made once the global flags are read.
inline const output::Printer& printerOf(app& a) { return a.printer.value(); }

// obj[key]; null when obj is no object or lacks the key.
const base::Json& memberOf(const base::Json& obj, std::string_view key);

// The value when it is a list, else an empty list.
base::Json asList(const base::Json& value);

// The display texts of the items of obj[key] when that is a list; none otherwise.
std::vector<std::string> listTexts(const base::Json& obj, std::string_view key);

}  // namespace velx::cmd
