// The deepest JSON text the reader takes, for tests that drive every recursive walker over a
// value (copies, printers, converters, redaction) at the nesting bound.
#pragma once

#include <string>

#include "base/json.h"

namespace velx::testing {

// Objects and lists in turn, depth levels in all, around one text: {"a":[{"a":[ ... "x" ... ]}]}.
// An odd depth ends on an object holding the text.
inline std::string DeepJSON(int depth = base::kMaxJSONDepth, const std::string& inner = "\"x\"") {
  std::string open, close;
  for (int level = 0; level < depth; ++level) {
    if (level % 2 == 0) {
      open += "{\"a\":";
      close.insert(0, "}");
    } else {
      open += "[";
      close.insert(0, "]");
    }
  }
  return open + inner + close;
}

}  // namespace velx::testing
