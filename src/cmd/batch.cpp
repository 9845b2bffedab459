/*
 * A batch is a loop that reads a line, splits it with splitArgs, puts the batch's own global flags
 * in front through inheritedGlobals and hands the result to run with a new app. That app starts
 * from the batch's resolved settings and client, so lines share one login but not their flags.
 * Exit codes decide the flow: a failing line ends the batch, or is counted and remembered under
 * --continue. Read errors, unreadable quoting and a nested batch end it in either mode.
 */
#include "cmd/batch.h"

#include <cerrno>
#include <cstddef>
#include <memory>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include "base/errors.h"
#include "base/format.h"
#include "base/quote.h"
#include "base/strings.h"
#include "cli/command.h"
#include "cmd/families.h"
#include "cmd/history_log.h"
#include "cmd/root.h"
#include "cmd/validate.h"
#include "edition/edition.h"
#include "platform/errno_text.h"
#include "platform/fd.h"

namespace velx::cmd {
namespace {

// The longest line read, its newline included.
constexpr std::size_t kMaxLine = 1 << 20;

constexpr std::string_view kLongHelp =
    "Reads commands (without the leading \"velx\") one per line and runs them\n"
    "in this process with the same login. Blank lines and lines starting\n"
    "with # are skipped. Stops at the first failure unless --continue is\n"
    "given; the exit code is that of the last failure. --yes and -o apply to\n"
    "every line, so a batch never waits for a confirmation.\n"
    "\n"
    "Lines are split like a simple shell (quotes and backslashes work; no\n"
    "variables or globs). For anything fancier, call velx from a real shell\n"
    "script; every command is safe to script directly.";

constexpr std::string_view kExamples =
    "  velx batch --yes cleanup.txt\n"
    "  printf 'volume list\\nsnapshot create backups --label \"before upgrade\"\\n' | velx batch -o "
    "json\n"
    "  velx batch --continue - < commands.txt";

// "--output" and "--output=json" both name --output, while "--outputs" does not: after the flag
// only the end of the word or "=" counts. The size test keeps the index within the word.
bool names(const std::vector<std::string>& words, std::initializer_list<std::string_view> flags) {
  for (std::string_view w : words) {
    for (std::string_view f : flags) {
      if (w == f || (w.starts_with(f) && w.size() > f.size() && w[f.size()] == '=')) return true;
    }
  }
  return false;
}

// The line as the batch echoes it and names it when it fails: as typed, unless it holds a
// secret (a token, a password, an address with user information); then the command word it was
// typed with and its words masked as the history log masks them, joined by blanks. Control
// characters are escaped either way.
std::string shownLine(const std::string& line, std::string_view commandWord,
                      const std::vector<std::string>& words) {
  std::vector<std::string> masked = maskArgs(words);
  // Equal lists mean that nothing was masked, so the line can be shown with its own quotes and
  // spacing. A masked line is rebuilt from its words and loses them.
  if (masked == words) return base::EscapeControls(line);
  if (!commandWord.empty()) masked.insert(masked.begin(), std::string(commandWord));
  return base::EscapeControls(base::Join(masked, " "));
}

// Runs the lines in order and returns normally only if none failed. Failures are reported by
// throwing, with the exit code inside the error.
void runBatch(app& a, const cli::Args& args, bool keepGoing) {
  // A set pointer means that this app belongs to a line of another batch. The outer loop gets only
  // an exit code from run, so the flag tells it that nesting was the cause.
  if (a.batchNested != nullptr) {
    *a.batchNested = true;
    throw exitError(2, "batch cannot nest");
  }
  platform::Fd file;  // closed however the batch ends
  // Declared outside the branch because in may point to it until the loop ends.
  Input fromFile;
  Input* in = &a.in;
  std::string source = "standard input";
  // No argument and "-" both leave in at the app's own input.
  if (!args.empty() && args[0] != "-") {
    source = args[0];
    int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw base::Error("open " + source + ": " + platform::ErrnoText(errno));
    file = platform::Fd(fd);
    fromFile = Input::File(fd);
    in = &fromFile;
  }

  int failures = 0;
  int lastCode = 0;
  // Blank and comment lines are counted too, so the number in a message is the line's place in the
  // source.
  for (int number = 1;; ++number) {
    Line read = in->ReadLine(kMaxLine);
    if (read.tooLong) {
      throw base::Error(base::Sprintf("%s: line %d is longer than 1 MiB", source, number));
    }
    // The end of input arrives as the error text "EOF" and is no failure.
    if (!read.error.empty() && read.error != "EOF") {
      throw base::Error("read " + source + ": " + read.error);
    }
    // A final line without a newline comes together with EOF and must still be run, so the loop
    // ends after handling it. EOF with no text is the end after a closing newline.
    const bool last = !read.error.empty();
    if (last && read.text.empty()) break;

    std::string_view text = read.text;
    // The newline goes first, which leaves the carriage return of a CRLF line at the end for the
    // next test.
    if (text.ends_with('\n')) text.remove_suffix(1);
    if (text.ends_with('\r')) text.remove_suffix(1);
    const std::string line(base::TrimSpace(text));
    // Tested after trimming, so an indented # starts a comment as well. A # later in the line is
    // ordinary text to splitArgs.
    if (line.empty() || line.starts_with('#')) {
      if (last) break;
      continue;
    }

    std::vector<std::string> words;
    try {
      words = splitArgs(line);
    } catch (const std::exception& e) {
      throw exitError(2, base::Sprintf("line %d: %v", number, e.what()));
    }
    std::string commandWord;
    // A leading program name is optional: "velx volume list" and "volume list" give the same
    // words. It is kept in commandWord for shownLine.
    if (!words.empty() && (words[0] == "velx" || words[0] == edition::CommandName())) {
      commandWord = words[0];
      words.erase(words.begin());
    }
    const std::string shown = shownLine(line, commandWord, words);
    // Catches a line that starts with batch before it is echoed or run. In "--yes batch x" the
    // first word is a flag; that case is found through the nested flag after the run.
    if (!words.empty() && words[0] == "batch") {
      throw exitError(2, base::Sprintf("line %d: batch cannot nest", number));
    }
    // The inherited flags go into lineArgs only. The echoed text was made from the line's own
    // words, so a --token given to the batch does not appear in it.
    std::vector<std::string> lineArgs = inheritedGlobals(a, words);
    lineArgs.insert(lineArgs.end(), words.begin(), words.end());

    bool nested = false;
    // The line gets an Input of its own instead of a.in, so a command that reads input does not
    // consume the batch's remaining lines.
    app lineApp(a.build, *a.out, *a.errOut, Input());
    lineApp.res = a.res;
    lineApp.client = a.client;
    lineApp.warned = a.warned;
    lineApp.settings = a.settings;
    lineApp.batchNested = &nested;
    // The echo and the flush come before the run, so the line's heading is not left behind in the
    // buffer of a.out.
    a.printer->Notice("# %s", shown);
    a.out->flush();
    const int code = run(lineApp, lineArgs);
    // Copied back so that the next line starts with what this one recorded.
    a.warned = lineApp.warned;
    // Tested before the code, so nesting ends the batch even under --continue.
    if (nested) throw exitError(2, base::Sprintf("line %d: batch cannot nest", number));
    if (code != 0) {
      *a.errOut << base::Sprintf(edition::CommandText("velx: batch line %d failed (exit %d): %s\n"),
                                 number, code, shown);
      a.errOut->flush();
      ++failures;
      if (!keepGoing) {
        // Without --continue the first failure lands here, so the count is 1 and the line's own
        // exit code becomes that of the batch.
        throw exitError(code, base::Sprintf("stopped at line %d; %d command(s) failed", number,
                                            failures));
      }
      lastCode = code;
    }
    if (last) break;
  }
  // A later success does not clear a failure: exit codes 0, 2, 0, 4, 0 end with code 4 and "2
  // command(s) failed".
  if (failures > 0) throw exitError(lastCode, base::Sprintf("%d command(s) failed", failures));
}

}  // namespace

// A small state machine over characters. Quotes do not end a word, so ab"c d"e is the single word
// "abc de".
std::vector<std::string> splitArgs(std::string_view line) {
  enum class Quote { kNone, kSingle, kDouble };
  std::vector<std::string> words;
  std::string word;
  // Kept apart from word being empty, since "" must yield an empty word while a run of blanks must
  // yield none.
  bool inWord = false;
  Quote quote = Quote::kNone;
  // Each step takes one character; invalid bytes pass through as they are.
  auto next = [&](std::size_t& at) {
    // Steps by whole characters, so a backslash takes all bytes of a multi-byte character.
    std::size_t size = base::DecodeRune(line.substr(at)).size;
    std::string_view c = line.substr(at, size);
    at += size;
    return c;
  };
  for (std::size_t at = 0; at < line.size();) {
    std::string_view c = next(at);
    if (quote == Quote::kSingle) {
      if (c == "'") {
        quote = Quote::kNone;
      } else {
        word.append(c);
      }
      continue;
    }
    if (quote == Quote::kDouble) {
      if (c == "\"") {
        quote = Quote::kNone;
      } else if (c == "\\") {
        if (at < line.size()) word.append(next(at));
      } else {
        word.append(c);
      }
      continue;
    }
    if (c == " " || c == "\t") {
      if (inWord) words.push_back(std::move(word));
      // A moved-from string has no specified content, so it is cleared before the next word.
      word.clear();
      inWord = false;
    } else if (c == "'" || c == "\"") {
      quote = c == "'" ? Quote::kSingle : Quote::kDouble;
      inWord = true;
    } else if (c == "\\") {
      // Set even when nothing follows, so a backslash standing alone at the end of a line gives an
      // empty word.
      inWord = true;
      if (at < line.size()) word.append(next(at));
    } else {
      word.append(c);
      inWord = true;
    }
  }
  if (quote != Quote::kNone) throw base::Error("unterminated quote");
  // The last word has no blank after it to push it.
  if (inWord) words.push_back(std::move(word));
  return words;
}

// With --yes on the batch and the words volume, list, -o, json the result is just --yes: the line
// names its own output format, so the batch's is left out.
std::vector<std::string> inheritedGlobals(const app& a, const std::vector<std::string>& words) {
  std::vector<std::string> out;
  auto add = [&](bool had, std::initializer_list<std::string_view> flags,
                 const std::string* value = nullptr) {
    if (!had || names(words, flags)) return;
    // The first name in each list is the one put out, so the long form must stay first.
    out.emplace_back(*flags.begin());
    if (value != nullptr) out.push_back(*value);
  };
  add(a.g.yes, {"--yes", "-y"});
  add(a.g.quiet, {"--quiet", "-q"});
  add(true, {"--output", "-o"}, &a.g.output);
  add(!a.g.profile.empty(), {"--profile"}, &a.g.profile);
  add(!a.g.apiBase.empty(), {"--api"}, &a.g.apiBase);
  add(!a.g.token.empty(), {"--token"}, &a.g.token);
  add(!a.g.caCert.empty(), {"--ca-cert"}, &a.g.caCert);
  add(a.g.insecure, {"--insecure"});
  return out;
}

std::unique_ptr<cli::Command> newBatchCmd(app& a) {
  auto cmd = std::make_unique<cli::Command>(
      "batch [file]", "Run many velx commands from a file or stdin, one per line");
  cmd->long_help = kLongHelp;
  cmd->example = kExamples;
  cmd->args = cli::MaximumNArgs(1);
  // The flag parser writes through the raw pointer and the action reads the value later; the
  // action's copy of the shared pointer keeps it alive after this function returns.
  auto keepGoing = std::make_shared<bool>(false);
  cmd->Flags().BoolVar(keepGoing.get(), "continue", cli::kNoShorthand, false,
                       "keep going after a failed line");
  cmd->run = [&a, keepGoing](cli::Command&, const cli::Args& args) {
    runBatch(a, args, *keepGoing);
  };
  return cmd;
}

}  // namespace velx::cmd
