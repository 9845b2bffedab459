// A private session bus for tests of the desktop app, with fakes of the desktop's services on
// it that record what reaches them: a StatusNotifierWatcher (the panel that holds
// notification-area items), a notification service and a file manager (FileManager1).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace velx::testing {

class FakeDesktopBus {
 public:
  // Starts dbus-daemon with a bus of its own (no service is ever started on demand), sets
  // DBUS_SESSION_BUS_ADDRESS for this process and takes the three services' names. Throws when
  // the bus does not come up. Make it before any thread starts; GLib keeps its connection to the
  // session bus for the process's life, so make one per process.
  FakeDesktopBus();
  ~FakeDesktopBus();
  FakeDesktopBus(const FakeDesktopBus&) = delete;
  FakeDesktopBus& operator=(const FakeDesktopBus&) = delete;

  // Takes or gives up the name of a service, as a panel or file manager that starts or ends.
  void setWatcher(bool present);
  void setFileManager(bool present);

  struct Notification {
    std::string appName, icon, summary, body;
  };
  std::vector<Notification> notifications() const;
  // The addresses given to FileManager1.ShowItems, in order.
  std::vector<std::string> shownItems() const;

  // How many items registered with the watcher so far, once at least n did (or after limit).
  std::size_t waitItems(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10));

  struct MenuEntry {
    int id = 0;
    std::string label;  // as exported: an underscore marks the access key, "__" is one "_"
    bool separator = false;
    bool enabled = true;
  };
  // The top level of the menu of the item that registered last.
  std::vector<MenuEntry> menu();
  // Clicks the entry of that menu whose exported label is label, as the panel does.
  void click(const std::string& label);

 private:
  struct services;
  TempDir m_dir;
  ScopedEnv m_env;
  int m_pid = -1;
  std::unique_ptr<services> m_services;
};

}  // namespace velx::testing
