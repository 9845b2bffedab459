// The X display as another client sees it, and the window manager's close request: apart from
// the tests' includes, since Xlib's macros clash with other headers.
#pragma once

#include <chrono>
#include <string>

namespace velx::testing {

// Whether a top-level window titled title is mapped on $DISPLAY, once that is want (or after
// limit).
bool WaitMapped(const std::string& title, bool want, std::chrono::milliseconds limit);

// Asks the top-level window titled title to close, as a window manager's close button does
// (WM_DELETE_WINDOW); false when there is no such window.
bool CloseWindow(const std::string& title);

}  // namespace velx::testing
