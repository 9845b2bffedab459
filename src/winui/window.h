// The window layer: one top-level window holding the browser that shows the page. The app uses
// it only through this seam, so tests put a fake in its place; CreateWindowLayer makes the real
// one over GTK and WebKitGTK.
//
// Threads: the layer belongs to the thread that made it (the window thread), which must also
// call run() and every member but dispatch(). dispatch() may be called from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace velx::winui {

struct WindowOptions {
  std::string title;
  int width = 0;  // outer size in pixels
  int height = 0;
  // The browser's own folder (local storage, caches), made 0700 when missing.
  std::filesystem::path dataDir;
  // The browser's developer tools and its default context menu, on or off together.
  bool debug = false;
  // Made without being shown; show() brings it up.
  bool hidden = false;
};

class WindowLayer {
 public:
  // The page's host function window.__velxInvoke(id, name, argsJSON), called on the window
  // thread; it must return at once.
  using HostFunction = std::function<void(std::int64_t id, std::string name, std::string argsJSON)>;

  virtual ~WindowLayer() = default;

  // Defines window.__velxInvoke in every document before the document's own scripts run, as a
  // call of fn. Call it once, before navigate.
  virtual void bind(HostFunction fn) = 0;
  // Shows an HTML document given as text.
  virtual void navigate(std::string_view html) = 0;
  // Runs a script in the current page; scripts run in the order they were handed over.
  virtual void evaluate(std::string_view script) = 0;
  // Runs work on the window thread, after the work queued before it. Work queued once the loop
  // has ended is dropped.
  virtual void dispatch(std::function<void()> work) = 0;
  // Runs the window's loop until quit() or until the window is destroyed.
  virtual void run() = 0;
  // Ends the loop; run() then returns.
  virtual void quit() = 0;

  virtual void show() = 0;
  virtual void hide() = 0;
  // Brings the window to the front and gives it the focus, showing it when hidden.
  virtual void present() = 0;
  // The smallest outer size the user can make the window.
  virtual void setMinimumSize(int width, int height) = 0;
  // Called when the user closes the window: returning true keeps it (the caller hid it, say);
  // false, or no hook, destroys the window, which ends the loop.
  virtual void onClose(std::function<bool()> hook) = 0;
  // Closes the window as its close button does, so the hook decides.
  virtual void close() = 0;
  // Puts text on the desktop's clipboard, owned by this window.
  virtual void setClipboard(const std::string& text) = 0;
};

// The window over GTK and WebKitGTK, shown at once unless options.hidden. nullptr when no window
// can be made: no display, or the browser's folder cannot be made.
std::unique_ptr<WindowLayer> CreateWindowLayer(const WindowOptions& options);

// Whether the browser of a window made by CreateWindowLayer has its developer tools on; false
// for any other layer.
bool DeveloperExtrasEnabled(const WindowLayer& window);

}  // namespace velx::winui
