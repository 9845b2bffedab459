/*
 * Turns the page's latest state into the icon's menu and carries a chosen item to its effect. A
 * new state reaches stateChanged(), which queues menu() on the window thread; menu() hands the
 * whole result of menuModel() to the indicator, with choose() as the callback. choose() then
 * quits, opens a folder, or raises the window and emits an action to the page. Closing the window
 * hides it only while the indicator is added and m_quitting is unset.
 */
#include "winui/tray.h"

#include "base/files.h"
#include "base/format.h"
#include "base/quote.h"
#include "base/strings.h"
#include "winui/app.h"
#include "winui/hostactions.h"

namespace velx::winui {
namespace {

constexpr const char* kDot = " \u00b7 ";
constexpr const char* kHintMarker = "tray-hint-shown";

// engineKnown is tested first because an empty engine text alone cannot tell "not checked" from
// "not set up". The match on "Running" is exact; other texts are lowered, so "Stopped" gives
// "Engine stopped".
std::string enginePart(const TrayState& s) {
  if (!s.engineKnown) return "Engine not checked yet";
  if (s.engine.empty()) return "Engine not set up";
  if (s.engine == "Running") return "Engine running";
  return "Engine " + base::ToLower(s.engine);
}

TrayMenuItem separator() { return {.separator = true}; }

}  // namespace

std::string line(const TrayState* state) {
  if (!state || !state->connected) return "Background service not connected";
  std::string engine = enginePart(*state);
  if (!state->signedIn) return engine + kDot + "not signed in";
  std::size_t n = state->mounts.size();
  if (n == 0) return engine + kDot + "no volume mounted";
  if (n == 1) return engine + kDot + "1 volume mounted";
  return base::Sprintf("%s%s%d volumes mounted", engine, kDot, n);
}

std::vector<TrayMenuItem> menuModel(const TrayState* state) {
  bool connected = state && state->connected;
  // True only with a non-null, connected state, so the branches below may dereference state
  // without another check.
  bool signedIn = connected && state->signedIn;
  std::vector<TrayMenuItem> items;
  items.push_back({.id = kTrayOpen, .label = "Open Vellumix", .isDefault = true});
  if (signedIn) {
    // Ids follow the index, 100 to 107. With 10 mounts the last two get no item, while line()
    // still says "10 volumes mounted".
    for (std::size_t i = 0; i < state->mounts.size() && i < kTrayMaxMounts; ++i) {
      const TrayMount& m = state->mounts[i];
      // The page's names are outside data: a control character shows as its escape, so a
      // newline cannot make a second line of the item.
      items.push_back({.id = kTrayFirstMount + static_cast<int>(i),
                       .label = "Open " + base::EscapeControls(m.name) + " (" +
                                base::EscapeControls(m.mountpoint) + ")",
                       .folder = m.mountpoint});
    }
  }
  items.push_back(separator());
  items.push_back({.label = line(state), .enabled = false});
  if (connected && state->engineKnown) {
    if (state->engine.empty()) {
      items.push_back({.id = kTrayEngine, .label = "Set up the engine\u2026", .action = "engine-setup"});
    } else if (state->engine == "Running") {
      // The three engine items share one id, so the action text alone tells the page which was
      // chosen.
      items.push_back({.id = kTrayEngine, .label = "Stop safely\u2026", .action = "engine-stop"});
    } else {
      items.push_back({.id = kTrayEngine, .label = "Start engine", .action = "engine-start"});
    }
  }
  if (signedIn) {
    items.push_back(separator());
    items.push_back({.id = kTrayDriftglass, .label = "Driftglass", .action = "timetravel"});
    items.push_back({.id = kTrayNewVolume, .label = "New volume\u2026", .action = "newvolume"});
  }
  items.push_back(separator());
  items.push_back({.id = kTrayQuit, .label = "Quit Vellumix"});
  return items;
}

tray::tray(app& a, std::unique_ptr<Indicator> indicator, std::filesystem::path appDir)
    : m_app(a), m_indicator(std::move(indicator)), m_appDir(std::move(appDir)) {
  menu();
  m_app.window().onClose([this] {
    // False lets the window be destroyed, which ends the loop; without an icon a hidden window
    // could not be brought back from here.
    if (!added() || m_quitting) return false;
    hide();
    return true;
  });
}

// The hook captures this, so it must not outlive the tray.
tray::~tray() { m_app.window().onClose(nullptr); }

bool tray::added() const { return m_indicator && m_indicator->added(); }

void tray::show() { m_app.window().present(); }

void tray::hide() {
  m_app.window().hide();
  hintOnce();
}

void tray::quit() {
  // Set before the window is told to quit, so a close arriving meanwhile is not turned into a
  // hide.
  m_quitting = true;
  remove();
  m_app.window().quit();
}

void tray::remove() {
  if (m_indicator) m_indicator->remove();
}

void tray::hintOnce() {
  std::filesystem::path marker = m_appDir / kHintMarker;
  std::error_code ec;
  // A failed lookup also reads as absent, so the hint is shown rather than skipped.
  if (std::filesystem::exists(marker, ec)) return;
  try {
    base::WriteFileAtomic(marker, "shown\n", 0600);
  } catch (const std::exception&) {
    // Not remembered: the hint shows again at the next hide.
  }
  if (!m_indicator) return;
  m_indicator->balloon(
      "Vellumix is still running",
      "Your volumes stay mounted. Open Vellumix from this icon; Quit Vellumix is in its menu.");
}

void tray::stateChanged() {
  // The state is read when the queued work runs, so the menu shows what is current then.
  m_app.window().dispatch([this] { menu(); });
}

void tray::menu() {
  if (!m_indicator) return;
  m_indicator->setMenu(menuModel(m_app.trayState().get()),
                       [this](const TrayMenuItem& item) { choose(item); });
}

void tray::choose(const TrayMenuItem& item) {
  if (item.id == kTrayQuit) {
    quit();
    return;
  }
  if (!item.folder.empty()) {
    // Starting the file manager never holds the window thread; the window stays as it is.
    app& a = m_app;
    // The task holds its own copy of the folder and refers to the app, not to this tray or the
    // menu's item.
    a.runTask([&a, folder = item.folder] {
      try {
        openFolder(a.launcher(), folder);
      } catch (const std::exception& e) {
        a.emit("host.message", mustJSON({{"message", e.what()}, {"error", true}}));
      }
    });
    return;
  }
  // Separators and the status line have id 0 and do nothing, not even raise the window.
  if (item.id == 0) return;
  show();
  if (!item.action.empty()) action(item.action);
}

void tray::action(const std::string& name) {
  m_app.emit("tray.action", mustJSON({{"action", name}}));
}

}  // namespace velx::winui
