// What the X display shows, read as another client would: apart from the test's includes,
// since Xlib's macros clash with other headers.
#pragma once

#include <chrono>
#include <string>

namespace velx::testing {

// Whether a top-level window titled title is mapped on $DISPLAY, once that is want (or after
// limit).
bool WaitMapped(const std::string& title, bool want, std::chrono::milliseconds limit);

}  // namespace velx::testing
