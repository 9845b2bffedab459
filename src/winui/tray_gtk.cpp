// The notification-area item over Ayatana AppIndicator: a StatusNotifierItem on the session bus
// whose menu (a GtkMenu, exported through dbusmenu) the desktop's panel shows; balloons go
// through libnotify.
#include <thread>

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>

#include "base/files.h"
#include "edition/edition.h"
#include "winui/tray.h"

namespace velx::winui {
namespace {

constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
constexpr const char* kFallbackIcon = "application-x-executable";

// The brand mark for the panel, in the page's colours; the strokes in a grey that reads on
// light and dark panels alike.
constexpr const char* kBrandMark =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="-200 -200 400 400" width="64" height="64">)"
    R"(<ellipse cx="0" cy="0" rx="150" ry="40" fill="none" stroke="#2aa198" stroke-width="26"/>)"
    R"(<line x1="0" y1="-104" x2="0" y2="104" stroke="#839496" stroke-width="24" )"
    R"(stroke-linecap="round"/>)"
    R"(<circle cx="0" cy="-104" r="38" fill="#839496"/>)"
    R"(<circle cx="0" cy="104" r="38" fill="#839496"/></svg>)";

// A menu label as the panel reads it: an underscore marks the access key there, so each one
// is doubled to show as itself. "&" means nothing to the panel.
std::string panelLabel(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '_') out += '_';
    out += c;
  }
  return out;
}

// The item's name: the link scheme, spelt so that it can stand in an object path.
std::string itemID() {
  std::string id(edition::LinkScheme());
  for (char& c : id) {
    if (c == '-') c = '_';
  }
  return id;
}

// Whether the session bus has a StatusNotifierWatcher, asked within limit.
bool watcherPresent(std::chrono::milliseconds limit) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", kWatcher), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
      static_cast<int>(limit.count()), nullptr, nullptr);
  g_object_unref(bus);
  if (!reply) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

// What one menu item's activation needs.
struct choiceData {
  Indicator::Choice* choice;
  TrayMenuItem item;
};

class appIndicator final : public Indicator {
 public:
  appIndicator(const std::filesystem::path& appDir, std::chrono::milliseconds registerWait);
  ~appIndicator() override;

  bool added() const override { return m_added; }
  void setMenu(const std::vector<TrayMenuItem>& items, Choice onChoice) override;
  void balloon(const std::string& title, const std::string& text) override;
  void remove() override;

 private:
  // Makes the item, with the current menu, and shows it; the panel takes it when it is there.
  void makeItem();
  void dropItem();
  void buildMenu();
  static void onConnection(AppIndicator*, gboolean connected, gpointer self);
  static void onWatcher(GDBusConnection*, const gchar*, const gchar*, gpointer self);
  static void onNoWatcher(GDBusConnection*, const gchar*, gpointer self);
  // Asks the panel on the bus to take the item again.
  void askWatcher();
  static void onActivate(GtkMenuItem*, gpointer data);

  std::string m_id;
  std::filesystem::path m_iconDir;  // empty: the theme's icon
  std::string m_icon;               // a file's path or a theme icon's name
  AppIndicator* m_indicator = nullptr;
  GtkWidget* m_menu = nullptr;
  std::vector<TrayMenuItem> m_items;
  Choice m_choice;
  bool m_added = false;     // a watcher holds the item
  bool m_removed = false;   // remove() was called: never made again
  bool m_watcher = false;   // a watcher is on the bus
  bool m_lost = false;      // a watcher dropped the item: the next one is asked to take it
  guint m_watch = 0;        // the watch of the watcher's name
  std::chrono::milliseconds m_busLimit;
  GCancellable* m_cancel = g_cancellable_new();  // ends the calls of a removed item
  std::jthread m_balloon;   // the last balloon's call to the notification service
};

appIndicator::appIndicator(const std::filesystem::path& appDir,
                           std::chrono::milliseconds registerWait)
    : m_id(itemID()), m_busLimit(registerWait) {
  // Without a panel the item shows nowhere: no stand-in icon in an older tray (whose presence
  // could not be told), so the app takes its no-icon path instead.
  auto* klass = static_cast<AppIndicatorClass*>(g_type_class_ref(APP_INDICATOR_TYPE));
  klass->fallback = [](AppIndicator*) -> GtkStatusIcon* { return nullptr; };
  klass->unfallback = [](AppIndicator*, GtkStatusIcon*) {};
  g_type_class_unref(klass);

  std::filesystem::path icons = appDir / "icons";
  std::filesystem::path file = icons / (m_id + ".svg");
  try {
    base::MkdirAll(icons, 0700);
    base::WriteFileAtomic(file, kBrandMark, 0644);
    m_iconDir = icons;
    m_icon = file.string();
    gtk_window_set_default_icon_from_file(m_icon.c_str(), nullptr);
  } catch (const std::exception&) {
    m_icon = kFallbackIcon;
  }
  std::string title(edition::ProductName());
  if (!notify_is_initted()) notify_init(title.c_str());
  makeItem();

  // A panel that is there takes the item in a moment; the start waits for it, as a hidden
  // start needs to know.
  bool present = watcherPresent(registerWait);
  if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
    m_watch = g_bus_watch_name_on_connection(bus, kWatcher, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                             onWatcher, onNoWatcher, this, nullptr);
    g_object_unref(bus);
  }
  if (!present) return;
  bool waited = false;
  guint timer = g_timeout_add(
      static_cast<guint>(registerWait.count()),
      [](gpointer flag) {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &waited);
  while (!m_added && !waited) g_main_context_iteration(nullptr, TRUE);
  if (!waited) g_source_remove(timer);
  // The item library connects to the bus and looks for the panel in two steps of its own; when
  // it sees the panel before it has its connection, it never asks that panel to take the item.
  // The item then asks the panel itself.
  if (!m_added) askWatcher();
}

appIndicator::~appIndicator() {
  remove();
  g_object_unref(m_cancel);
}

void appIndicator::makeItem() {
  m_indicator = m_iconDir.empty()
                    ? app_indicator_new(m_id.c_str(), m_icon.c_str(),
                                        APP_INDICATOR_CATEGORY_APPLICATION_STATUS)
                    : app_indicator_new_with_path(m_id.c_str(), m_id.c_str(),
                                                  APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                  m_iconDir.c_str());
  std::string title(edition::ProductName());
  app_indicator_set_title(m_indicator, title.c_str());
  g_signal_connect(m_indicator, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED, G_CALLBACK(onConnection),
                   this);
  buildMenu();
  app_indicator_set_status(m_indicator, APP_INDICATOR_STATUS_ACTIVE);
}

void appIndicator::dropItem() {
  m_added = false;
  if (m_indicator) {
    app_indicator_set_status(m_indicator, APP_INDICATOR_STATUS_PASSIVE);
    g_signal_handlers_disconnect_by_data(m_indicator, this);
    // Its pending bus calls may hold it a while longer: it leaves the bus now, so that an item
    // made again under the same name can take its place.
    g_object_unref(m_indicator);
    m_indicator = nullptr;
  }
  if (m_menu) {
    gtk_widget_destroy(m_menu);
    g_object_unref(m_menu);
    m_menu = nullptr;
  }
}

void appIndicator::setMenu(const std::vector<TrayMenuItem>& items, Choice onChoice) {
  m_items = items;
  m_choice = std::move(onChoice);
  if (m_indicator) buildMenu();
}

void appIndicator::buildMenu() {
  GtkWidget* menu = gtk_menu_new();
  GtkWidget* defaultEntry = nullptr;
  for (const TrayMenuItem& item : m_items) {
    GtkWidget* entry = item.separator ? gtk_separator_menu_item_new()
                                      : gtk_menu_item_new_with_label(item.label.c_str());
    if (!item.separator) {
      // The panel reads an underscore as the mark of the access key: doubled, each shows.
      gtk_menu_item_set_label(GTK_MENU_ITEM(entry), panelLabel(item.label).c_str());
      gtk_menu_item_set_use_underline(GTK_MENU_ITEM(entry), TRUE);
      gtk_widget_set_sensitive(entry, item.enabled);
      g_signal_connect_data(
          entry, "activate", G_CALLBACK(onActivate), new choiceData{&m_choice, item},
          [](gpointer data, GClosure*) { delete static_cast<choiceData*>(data); },
          GConnectFlags(0));
      if (item.isDefault) defaultEntry = entry;
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
  }
  gtk_widget_show_all(menu);
  g_object_ref_sink(menu);
  app_indicator_set_menu(m_indicator, GTK_MENU(menu));
  (void)defaultEntry;
  if (m_menu) {
    gtk_widget_destroy(m_menu);
    g_object_unref(m_menu);
  }
  m_menu = menu;
}

void appIndicator::balloon(const std::string& title, const std::string& text) {
  // The notification service is another process: its answer is waited for off the window
  // thread.
  if (m_balloon.joinable()) m_balloon.join();
  m_balloon = std::jthread([title, text, icon = m_icon] {
    NotifyNotification* n = notify_notification_new(title.c_str(), text.c_str(), icon.c_str());
    notify_notification_show(n, nullptr);
    g_object_unref(n);
  });
}

void appIndicator::remove() {
  m_removed = true;
  if (m_watch) g_bus_unwatch_name(m_watch);
  m_watch = 0;
  g_cancellable_cancel(m_cancel);
  dropItem();
}

void appIndicator::onConnection(AppIndicator*, gboolean connected, gpointer self) {
  auto* me = static_cast<appIndicator*>(self);
  me->m_added = connected;
  if (connected) return;
  me->m_lost = true;
  // The panel may have come back before its loss was told: it is asked now.
  if (me->m_watcher) me->askWatcher();
}

void appIndicator::onWatcher(GDBusConnection*, const gchar*, const gchar*, gpointer self) {
  auto* me = static_cast<appIndicator*>(self);
  me->m_watcher = true;
  if (me->m_lost) me->askWatcher();
}

void appIndicator::askWatcher() {
  if (m_removed) return;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return;
  // The item asks the panel to take it again, as it does when it is made.
  std::string path = "/org/ayatana/NotificationItem/" + m_id;
  g_dbus_connection_call(
      bus, kWatcher, "/StatusNotifierWatcher", kWatcher, "RegisterStatusNotifierItem",
      g_variant_new("(s)", path.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE,
      static_cast<int>(m_busLimit.count()), m_cancel,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        GError* error = nullptr;
        GVariant* reply =
            g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        bool cancelled = error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
        if (error) g_error_free(error);
        if (reply) g_variant_unref(reply);
        if (cancelled || !reply) return;
        auto* i = static_cast<appIndicator*>(data);
        i->m_lost = false;
        i->m_added = true;
      },
      this);
  g_object_unref(bus);
}

void appIndicator::onNoWatcher(GDBusConnection*, const gchar*, gpointer self) {
  static_cast<appIndicator*>(self)->m_watcher = false;
}

void appIndicator::onActivate(GtkMenuItem*, gpointer data) {
  auto* d = static_cast<choiceData*>(data);
  // Copies: the choice may replace or destroy the menu, and this item's data with it.
  Indicator::Choice choice = *d->choice;
  TrayMenuItem item = d->item;
  if (!choice) return;
  try {
    choice(item);
  } catch (...) {
    // Nothing may leave a GLib callback.
  }
}

}  // namespace

std::unique_ptr<Indicator> CreateIndicator(const std::filesystem::path& appDir,
                                           std::chrono::milliseconds registerWait) {
  return std::make_unique<appIndicator>(appDir, registerWait);
}

}  // namespace velx::winui
