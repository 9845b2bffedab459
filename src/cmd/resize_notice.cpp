// The two texts about a running resize: the line that listings and status rows show, and the
// warning before an action that would interrupt it.
#include <string>

#include "base/format.h"
#include "cmd/volume_lookup.h"
#include "output/output.h"

namespace velx::cmd {
namespace {

// A null member counts as absent, the same as a missing key.
bool given(const base::Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && !it->is_null();
}

std::string textOf(const base::Json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? std::string() : output::Str(*it);
}

// Null, an empty object and a value of another type all mean that no resize is running.
bool running(const base::Json& resize) { return resize.is_object() && !resize.empty(); }

}  // namespace

// Takes the first wording that the record allows: its own text, then the step count, then the
// phase, then the bare word. Index 2, total 5 and phase "copy" without a text give "Resizing: step
// 2 of 5, copy".
std::string resizeText(const base::Json& resize) {
  if (!running(resize)) return "";
  if (std::string text = textOf(resize, "text"); !text.empty()) return text;
  if (given(resize, "index") && given(resize, "total")) {
    return base::Sprintf("Resizing: step %s of %s, %s", textOf(resize, "index"),
                         textOf(resize, "total"), textOf(resize, "phase"));
  }
  if (std::string phase = textOf(resize, "phase"); !phase.empty()) return "Resizing: " + phase;
  return "Resizing";
}

void warnIfResizing(app& a, const volume* v, std::string_view action) {
  if (v == nullptr || !running(v->Resize)) return;
  // The short form is preferred inside the brackets; the phase stands in when it is empty.
  std::string step = textOf(v->Resize, "short");
  if (step.empty()) step = textOf(v->Resize, "phase");
  // value() throws when no printer is set, so a caller needs one only once a resize is found
  // running.
  const output::Printer& printer = a.printer.value();
  // Mounting gets its own text because it fails during a resize, while other actions would
  // interrupt it.
  if (action == "mount") {
    printer.Notice(
        "WARNING: %s is being resized (%s). It is offline until the resize finishes, so mounting "
        "it now fails; mount it when the resize is done (`velx volume status %s --watch`).",
        v->Name, step, v->Name);
    return;
  }
  printer.Notice(
      "WARNING: %s is being resized (%s). %s now would interrupt it, and what has not been "
      "uploaded yet could be lost. Wait for the resize to finish (`velx volume status %s "
      "--watch`).",
      v->Name, step, action, v->Name);
}

}  // namespace velx::cmd
