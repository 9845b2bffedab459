// The notification-area icon and the window: the icon's status line and menu, made from the
// state the page sends; closing the window hides it while the icon is there (with a hint the
// first time, once per app folder); the menu's choices bring the window up and go to the page as
// tray.action events, but a mounted volume's item, which opens its folder; quitting.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "winui/tray_state.h"

namespace velx::winui {

class app;

// One entry of the icon's menu.
struct TrayMenuItem {
  int id = 0;  // the choice's number; 0 for the status line and separators
  std::string label{};
  bool separator = false;
  bool enabled = true;
  bool isDefault = false;  // the item a plain activation of the icon chooses
  std::string action{};    // sent to the page as tray.action once the window is up
  std::string folder{};    // opened by the host (a mounted volume)
  bool operator==(const TrayMenuItem&) const = default;
};

// The menu's choices.
inline constexpr int kTrayOpen = 1;
inline constexpr int kTrayEngine = 2;
inline constexpr int kTrayDriftglass = 3;
inline constexpr int kTrayNewVolume = 4;
inline constexpr int kTrayQuit = 5;
inline constexpr int kTrayFirstMount = 100;  // + the mount's index
inline constexpr std::size_t kTrayMaxMounts = 8;

// The status line of state (null: none sent yet), such as "Engine running · 2 volumes mounted".
std::string line(const TrayState* state);

// The menu for state (null: none sent yet), in order.
std::vector<TrayMenuItem> menuModel(const TrayState* state);

// The item in the notification area as the desktop shows it. Used on the window thread only.
class Indicator {
 public:
  using Choice = std::function<void(const TrayMenuItem&)>;
  virtual ~Indicator() = default;
  // Whether the desktop holds the item now; it may come and go with the desktop's panel.
  virtual bool added() const = 0;
  // Replaces the menu; a choice calls onChoice on the window thread.
  virtual void setMenu(const std::vector<TrayMenuItem>& items, Choice onChoice) = 0;
  // A notification beside the item.
  virtual void balloon(const std::string& title, const std::string& text) = 0;
  // Takes the item out of the notification area for good.
  virtual void remove() = 0;
};

// The item over Ayatana AppIndicator (its menu exported on the session bus) with balloons
// through libnotify. Its icon is the brand mark, written into icons/ of appDir, else the
// theme's "application-x-executable". Waits up to registerWait for a StatusNotifierWatcher on
// the session bus to take the item. Call it on the window thread, once GTK is up.
std::unique_ptr<Indicator> CreateIndicator(const std::filesystem::path& appDir,
                                           std::chrono::milliseconds registerWait);

// The notification-area side of the app, one per app, made once the window exists. Its members
// run on the window thread, but stateChanged.
class tray {
 public:
  // indicator null: no icon, and closing the window ends the app.
  tray(app& a, std::unique_ptr<Indicator> indicator, std::filesystem::path appDir);
  ~tray();
  tray(const tray&) = delete;
  tray& operator=(const tray&) = delete;

  bool added() const;
  void show();
  // Hides the window; the first time for this app folder, a hint says where the app went.
  void hide();
  void quit();
  void remove();
  void hintOnce();
  // The page sent a new state: the menu is made again on the window thread. Any thread.
  void stateChanged();

 private:
  void menu();
  void choose(const TrayMenuItem& item);
  void action(const std::string& name);

  app& m_app;
  std::unique_ptr<Indicator> m_indicator;
  std::filesystem::path m_appDir;
  bool m_quitting = false;
};

}  // namespace velx::winui
