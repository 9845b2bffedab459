/*
 * Watches and closes windows over an X connection of its own, opened for each call. WaitMapped
 * polls by title until a matching window is viewable, or none is, as asked; CloseWindow sends a
 * close request to each match and does not wait for the window to go.
 */
#include "support/x_windows.h"

#include <thread>
#include <vector>

#include <X11/Xlib.h>

namespace velx::testing {
namespace {

// The top-level windows titled title.
std::vector<Window> named(Display* d, const std::string& title) {
  // Only direct children of the root are searched, not windows nested inside a window manager's
  // frame.
  Window root = DefaultRootWindow(d), parent = 0, *children = nullptr;
  unsigned int n = 0;
  std::vector<Window> out;
  if (!XQueryTree(d, root, &root, &parent, &children, &n)) return out;
  for (unsigned int i = 0; i < n; ++i) {
    char* name = nullptr;
    if (XFetchName(d, children[i], &name) && name) {
      if (title == name) out.push_back(children[i]);
      XFree(name);
    }
  }
  if (children) XFree(children);
  return out;
}

bool mapped(Display* d, const std::string& title) {
  for (Window w : named(d, title)) {
    // IsViewable needs the window and its ancestors mapped; a created but unshown window does not
    // count.
    XWindowAttributes attrs{};
    if (XGetWindowAttributes(d, w, &attrs) && attrs.map_state == IsViewable) return true;
  }
  return false;
}

}  // namespace

bool WaitMapped(const std::string& title, bool want, std::chrono::milliseconds limit) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return false;
  auto end = std::chrono::steady_clock::now() + limit;
  bool now = mapped(d, title);
  while (now != want && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    now = mapped(d, title);
  }
  XCloseDisplay(d);
  // This is the last state seen, not whether the wait succeeded: with want false, a result of true
  // means the window was still there at the limit.
  return now;
}

bool CloseWindow(const std::string& title) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return false;
  std::vector<Window> windows = named(d, title);
  for (Window w : windows) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, w, False, NoEventMask, &ev);
  }
  XFlush(d);
  XCloseDisplay(d);
  return !windows.empty();
}

}  // namespace velx::testing
