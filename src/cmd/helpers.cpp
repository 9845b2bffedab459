#include "cmd/helpers.h"

#include <algorithm>
#include <string>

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

}  // namespace velx::cmd
