/*
 * Turns JSON answers whose shape is not guaranteed into rows, texts and lists for printing. A
 * member that is absent or of the wrong type yields a null, an empty text or an empty container,
 * so callers can read fields without testing them first. kvFromMap orders the top level of an
 * object and hands nested objects to flatten, which recurses down to values that fit one row; both
 * append to the same vector, so rows stand in the order of the visit.
 */
#include "cmd/helpers.h"

#include <algorithm>
#include <set>
#include <string>
#include <utility>

#include "base/strings.h"

namespace velx::cmd {

void flatten(std::string_view prefix, const base::Json& value, std::vector<output::Pair>& rows) {
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      flatten(prefix.empty() ? std::string(key) : std::string(prefix) + "." + key, member, rows);
    }
    return;
  }
  if (value.is_array()) {
    // One object among the elements is enough to number them all: disks holding [{"id":7},3] gives
    // the rows disks.0.id and disks.1. An empty list holds no object and becomes one row with an
    // empty text.
    bool holdsObject =
        std::any_of(value.begin(), value.end(), [](const base::Json& v) { return v.is_object(); });
    if (holdsObject) {
      for (std::size_t i = 0; i < value.size(); ++i) {
        flatten(std::string(prefix) + "." + std::to_string(i), value[i], rows);
      }
      return;
    }
    std::vector<std::string> texts;
    for (const base::Json& v : value) texts.push_back(output::Str(v));
    rows.emplace_back(std::string(prefix), base::Join(texts, ","));
    return;
  }
  rows.emplace_back(std::string(prefix), output::Str(value));
}

void textResult(app& a, const base::Json& answer) {
  const output::Printer& printer = a.printer.value();
  if (answer.is_object()) {
    for (const char* key : {"output", "raw"}) {
      auto member = answer.find(key);
      if (member != answer.end() && member->is_string()) {
        printer.PrintText(member->get_ref<const std::string&>(), answer);
        return;
      }
    }
  }
  printer.PrintJSON(answer);
}

std::vector<output::Pair> kvFromMap(const base::Json& object,
                                    const std::vector<std::string>& first) {
  std::vector<output::Pair> rows;
  if (!object.is_object()) return rows;

  auto add = [&rows](const std::string& key, const base::Json& value) {
    if (value.is_object()) {
      flatten(key, value, rows);
      return;
    }
    rows.emplace_back(key, output::Str(value));
  };

  // Holds views of the strings in first, which outlive it. Its one use is to keep the second pass
  // from repeating a member.
  std::set<std::string_view> named;
  for (const std::string& name : first) {
    auto member = object.find(name);
    if (member == object.end()) continue;
    named.insert(name);
    add(name, *member);
  }
  // The object keeps its keys in ascending byte order.
  for (const auto& [key, value] : object.items()) {
    if (!named.contains(key)) add(key, value);
  }
  return rows;
}

base::Json asMap(const base::Json& value) {
  return value.is_object() ? value : base::Json::object();
}

const base::Json& memberOf(const base::Json& obj, std::string_view key) {
  // Static, because the function returns a reference and a local null would be gone by then. In
  // the other case the reference points into obj, so the caller must keep obj alive while using
  // it.
  static const base::Json null;
  if (!obj.is_object()) return null;
  auto it = obj.find(key);
  return it == obj.end() ? null : *it;
}

base::Json asList(const base::Json& value) {
  return value.is_array() ? value : base::Json::array();
}

std::vector<std::string> listTexts(const base::Json& obj, std::string_view key) {
  std::vector<std::string> out;
  if (!obj.is_object()) return out;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_array()) return out;
  for (const base::Json& item : *it) out.push_back(output::Str(item));
  return out;
}

std::unique_ptr<cli::Command> leafCommand(std::string use, std::string shortHelp,
                                          std::string example, cli::ArgsRule args,
                                          cli::Action run) {
  auto cmd = std::make_unique<cli::Command>(std::move(use), std::move(shortHelp));
  cmd->example = std::move(example);
  cmd->args = std::move(args);
  cmd->run = std::move(run);
  return cmd;
}

std::string displayText(const base::Json& obj, std::string_view key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it == obj.end() ? "" : output::Str(*it);
}

}  // namespace velx::cmd
