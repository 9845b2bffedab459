/*
 * Polls the X server over a connection of its own until a titled child of the root window is
 * viewable, or no longer is, as the caller wants.
 */
#include "winui/x_windows.h"

#include <thread>

#include <X11/Xlib.h>

namespace velx::testing {
namespace {

bool mapped(Display* d, const std::string& title) {
  Window root = DefaultRootWindow(d), parent = 0, *children = nullptr;
  unsigned int n = 0;
  bool found = false;
  if (!XQueryTree(d, root, &root, &parent, &children, &n)) return false;
  for (unsigned int i = 0; i < n && !found; ++i) {
    char* name = nullptr;
    XWindowAttributes attrs{};
    if (XFetchName(d, children[i], &name) && name) {
      // An unmapped window keeps its title, so a name match alone does not end the search.
      found = title == name && XGetWindowAttributes(d, children[i], &attrs) &&
              attrs.map_state == IsViewable;
      XFree(name);
    }
  }
  if (children) XFree(children);
  return found;
}

}  // namespace

bool WaitMapped(const std::string& title, bool want, std::chrono::milliseconds limit) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return false;
  auto end = std::chrono::steady_clock::now() + limit;
  bool now = mapped(d, title);
  // The state is read once before the clock matters, so a zero limit still reports it; on timeout
  // the result is the opposite of want.
  while (now != want && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    now = mapped(d, title);
  }
  XCloseDisplay(d);
  return now;
}

}  // namespace velx::testing
