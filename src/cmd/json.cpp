/*
 * Leaves out the final newline, so callers get the bare value.
 */
#include "cmd/json.h"

namespace velx::cmd {

std::string jsonMarshal(const base::Json& value) {
  return base::WriteJSON(value, {.indent = -1, .escapeHTML = true, .finalNewline = false});
}

}  // namespace velx::cmd
