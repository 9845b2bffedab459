#include "agent/engine/run_block.h"

#include <optional>

#include "agent/engine/engine.h"
#include "agent/server/rpc.h"
#include "base/format.h"
#include "base/strings.h"

namespace velx::agent {
namespace {

// Characters that would let a line do more than one limactl call outside quotes, and those that
// would expand inside double quotes.
constexpr std::string_view kOutsideQuotes = ";|&<>(){}$@`";
constexpr std::string_view kInDoubleQuotes = "$`";

bool blank(char c) { return c == ' ' || c == '\t'; }

// The words of one line; nullopt when the line breaks the form (a character that may not stand
// where it does, or a quote left open).
std::optional<std::vector<std::string>> wordsOf(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false;
  char quote = 0;
  for (char c : line) {
    if (quote != 0) {
      if (c == quote) {
        quote = 0;
      } else if (quote == '"' && kInDoubleQuotes.find(c) != std::string_view::npos) {
        return std::nullopt;
      } else {
        word += c;
      }
      continue;
    }
    if (blank(c)) {
      if (inWord) words.push_back(std::move(word));
      word.clear();
      inWord = false;
      continue;
    }
    // A comment runs to the end of the line.
    if (c == '#' && !inWord) break;
    if (kOutsideQuotes.find(c) != std::string_view::npos) return std::nullopt;
    inWord = true;
    if (c == '\'' || c == '"') {
      quote = c;
    } else {
      word += c;
    }
  }
  if (quote != 0) return std::nullopt;
  if (inWord) words.push_back(std::move(word));
  return words;
}

// The flags of limactl shell a block may give before the instance word (--workdir's value
// apart): the working folder and the terminal. The others (another shell, the caller's
// environment carried into the engine, a start of the engine, log settings) are not the block's
// to choose.
bool shellFlag(std::string_view word) {
  return base::HasPrefix(word, "--workdir=") || word == "--tty" || word == "--tty=false" ||
         word == "--tty=true";
}

// Where the instance word stands in a limactl shell call, or nullopt when the words are none.
std::optional<std::size_t> instanceWord(const std::vector<std::string>& words) {
  if (words.size() < 3) return std::nullopt;
  if (!base::EqualFold(words[0], "limactl") && !base::EqualFold(words[0], "limactl.exe")) {
    return std::nullopt;
  }
  if (words[1] != "shell") return std::nullopt;
  for (std::size_t i = 2; i < words.size(); ++i) {
    if (!base::HasPrefix(words[i], "-")) {
      if (words[i] == "velx") return i;
      return std::nullopt;
    }
    if (words[i] == "--workdir") {
      ++i;
    } else if (!shellFlag(words[i])) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// Whether the words after the instance word run docker run and name the container.
bool startsContainer(const std::vector<std::string>& words, std::size_t instance,
                     std::string_view container) {
  bool dockerRun = false;
  bool named = false;
  for (std::size_t i = instance + 1; i < words.size(); ++i) {
    if (words[i] == "docker" && i + 1 < words.size() && words[i + 1] == "run") dockerRun = true;
    if (words[i] == "--name" && i + 1 < words.size() && words[i + 1] == container) named = true;
    if (words[i] == "--name=" + std::string(container)) named = true;
  }
  return dockerRun && named;
}

}  // namespace

std::vector<std::vector<std::string>> runBlockLines(std::string_view block,
                                                    std::string_view container) {
  const localError refused(base::Sprintf(
      "the run block for %s was not run: a run block may only start that appliance in the engine "
      "through limactl shell",
      container));
  if (!isApplianceName(container)) throw refused;
  std::vector<std::vector<std::string>> lines;
  bool startsIt = false;
  for (std::string_view line : base::Split(block, "\n")) {
    if (base::HasSuffix(line, "\r")) line.remove_suffix(1);
    for (char c : line) {
      if (c != '\t' && (c < 0x20 || c > 0x7e)) throw refused;
    }
    std::optional<std::vector<std::string>> words = wordsOf(line);
    if (!words) throw refused;
    if (words->empty()) {
      // A line of blanks runs nothing; one that is only a comment is no limactl call.
      if (base::TrimSpace(line).empty()) continue;
      throw refused;
    }
    const std::optional<std::size_t> instance = instanceWord(*words);
    if (!instance) throw refused;
    if (startsContainer(*words, *instance, container)) startsIt = true;
    lines.push_back(std::move(*words));
  }
  if (lines.empty() || !startsIt) throw refused;
  return lines;
}

}  // namespace velx::agent
