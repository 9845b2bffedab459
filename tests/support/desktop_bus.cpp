/*
 * Runs a private dbus-daemon and answers on it as the desktop's panel, notification service and
 * file manager, so that a test can see what an application sends them. The constructor starts the
 * daemon, reads its address from a pipe, exports it and then starts the fakes, which serve calls
 * on a thread of their own and append what arrives to records under one mutex. Test threads read
 * copies of those records, or use the same connection to fetch the last registered item's menu and
 * click in it. Teardown runs the other way: first the fakes, then the daemon.
 */
#include "support/desktop_bus.h"

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <gio/gio.h>
#include <unistd.h>

#include "support/child_process.h"

namespace velx::testing {
namespace {

using namespace std::chrono_literals;

// Bounds each synchronous call, so an application that hangs fails the test instead of blocking
// it.
constexpr int kCallLimitMs = 5000;
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kNotificationsName = "org.freedesktop.Notifications";
constexpr const char* kFileManagerName = "org.freedesktop.FileManager1";

// A bus of its own: anyone may own any name and call anyone, and no service directory, so
// nothing installed on the machine is started on demand.
constexpr const char* kConfig = R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=@DIR@</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

// The order of the interfaces matters: the services constructor picks them by index 0, 1 and 2.
// GDBus also checks incoming arguments against these signatures before onCall runs, so the format
// strings there must change together with this text.
constexpr const char* kIntrospection = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowFolders"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
    <method name="ShowItems"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
    <method name="ShowItemProperties">
      <arg type="as" direction="in"/><arg type="s" direction="in"/>
    </method>
  </interface>
</node>)";

// The search goes on behind the inserted text, so a replacement that contains from is not expanded
// again. from must not be empty. With "/tmp/a" for "@DIR@", "unix:dir=@DIR@" becomes
// "unix:dir=/tmp/a".
std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
  return text;
}

// Calls method on the bus itself ("org.freedesktop.DBus").
GVariant* busCall(GDBusConnection* c, const char* method, GVariant* params) {
  // The caller owns the reply and must unref it. A floating params is consumed by the call, and a
  // failure becomes an exception that names the method.
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", method, params, nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, kCallLimitMs, nullptr,
                                                &error);
  if (!reply) {
    std::string why = error ? error->message : "no answer";
    if (error) g_error_free(error);
    throw std::runtime_error(std::string(method) + ": " + why);
  }
  return reply;
}

}  // namespace

// The fakes, served on a thread of their own with its own main context.
struct FakeDesktopBus::services {
  // Returns once the thread has connected and registered its objects, or throws. The thread uses
  // these locals by reference, which holds because it touches none of them after announcing ready.
  explicit services(const std::string& address) {
    std::mutex startMu;
    std::condition_variable started;
    bool ready = false;
    std::string failure;
    thread = std::thread([&] {
      GMainContext* context = g_main_context_new();
      // GDBus delivers calls to the context that is the thread's default when an object is
      // registered, so this must come before the registrations for onCall to run on this thread.
      g_main_context_push_thread_default(context);
      GError* error = nullptr;
      conn = g_dbus_connection_new_for_address_sync(
          address.c_str(),
          GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                               G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &error);
      if (conn) {
        // Losing the bus must not end the test process, which is what GLib does for a connection
        // with this set.
        g_dbus_connection_set_exit_on_close(conn, FALSE);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
        static const GDBusInterfaceVTable vtable = {onCall, onGetProperty, nullptr, {}};
        g_dbus_connection_register_object(conn, "/StatusNotifierWatcher", node->interfaces[0],
                                          &vtable, this, nullptr, nullptr);
        g_dbus_connection_register_object(conn, "/org/freedesktop/Notifications",
                                          node->interfaces[1], &vtable, this, nullptr, nullptr);
        g_dbus_connection_register_object(conn, "/org/freedesktop/FileManager1",
                                          node->interfaces[2], &vtable, this, nullptr, nullptr);
        // Each registration holds its own reference to its interface, so the parsed tree can go.
        g_dbus_node_info_unref(node);
      } else {
        failure = error ? error->message : "no connection";
        if (error) g_error_free(error);
      }
      // Made before ready is announced, because the destructor uses loop from another thread.
      loop = g_main_loop_new(context, FALSE);
      {
        std::lock_guard lock(startMu);
        ready = true;
        // Notified with startMu held, so the constructor cannot wake, return and destroy started
        // while this call is still using it.
        started.notify_all();
      }
      if (conn) g_main_loop_run(loop);
      g_main_loop_unref(loop);
      if (conn) {
        // Closing the connection also makes the bus release the names it owned.
        g_dbus_connection_close_sync(conn, nullptr, nullptr);
        g_object_unref(conn);
      }
      g_main_context_pop_thread_default(context);
      g_main_context_unref(context);
    });
    std::unique_lock lock(startMu);
    started.wait(lock, [&] { return ready; });
    if (!failure.empty()) {
      lock.unlock();
      // A constructor that throws gets no destructor call, and destroying a thread that is still
      // joinable would terminate the process. Without a connection the thread skips its loop, so
      // the join ends.
      thread.join();
      throw std::runtime_error("the fake desktop services cannot reach their bus: " + failure);
    }
  }

  ~services() {
    g_main_loop_quit(loop);
    thread.join();
  }

  // Runs on the caller's thread while the loop serves the other one. Only the name comes or goes:
  // the objects stay registered and the records stay filled.
  void own(const char* name, bool present) {
    GVariant* reply = present ? busCall(conn, "RequestName", g_variant_new("(su)", name, 4u))
                              : busCall(conn, "ReleaseName", g_variant_new("(s)", name));
    g_variant_unref(reply);
  }

  // Serves all three interfaces, which works because no two of them share a method name. It runs
  // on the services thread, and each branch must answer its call exactly once, or the caller waits
  // until its timeout.
  static void onCall(GDBusConnection*, const gchar* sender, const gchar*, const gchar* iface,
                     const gchar* method, GVariant* params, GDBusMethodInvocation* call,
                     gpointer self) {
    auto* s = static_cast<services*>(self);
    std::string m = method;
    if (m == "RegisterStatusNotifierItem") {
      const gchar* arg = nullptr;
      g_variant_get(params, "(&s)", &arg);
      // From sender ":1.5", "/org/app/Item" becomes ":1.5/org/app/Item", while "org.app.Tray"
      // becomes "org.app.Tray/StatusNotifierItem". Either way the first slash parts bus name from
      // object path, which menuOf relies on.
      std::string service = arg;
      // An item names its object path (its bus name is the caller's) or its bus name.
      std::string item = service.front() == '/' ? std::string(sender) + service
                                                : service + "/StatusNotifierItem";
      // Recorded once answered: a test that saw it can count on the answer being on its way.
      g_dbus_method_invocation_return_value(call, nullptr);
      {
        std::lock_guard lock(s->mu);
        s->items.push_back(item);
        s->changed.notify_all();
      }
      g_dbus_connection_emit_signal(s->conn, nullptr, "/StatusNotifierWatcher", iface,
                                    "StatusNotifierItemRegistered",
                                    g_variant_new("(s)", item.c_str()), nullptr);
    } else if (m == "Notify") {
      const gchar *appName, *icon, *summary, *body;
      guint32 replaces;
      g_variant_get(params, "(&su&s&s&s@as@a{sv}i)", &appName, &replaces, &icon, &summary, &body,
                    nullptr, nullptr, nullptr);
      // The id is the number of notes so far, so the first gets 1 and none gets 0, which the
      // notification protocol does not allow. A note that replaces another is recorded as a
      // further one with a new id.
      guint32 id = 0;
      {
        std::lock_guard lock(s->mu);
        s->notes.push_back({appName, icon, summary, body});
        id = static_cast<guint32>(s->notes.size());
      }
      g_dbus_method_invocation_return_value(call, g_variant_new("(u)", id));
    } else if (m == "GetCapabilities") {
      // Actions are not offered, so a client that asks first knows not to rely on buttons.
      const gchar* caps[] = {"body", nullptr};
      g_dbus_method_invocation_return_value(call, g_variant_new("(^as)", caps));
    } else if (m == "GetServerInformation") {
      g_dbus_method_invocation_return_value(call,
                                            g_variant_new("(ssss)", "fake", "velx", "1", "1.2"));
    } else if (m == "ShowItems") {
      GVariantIter* uris = nullptr;
      g_variant_get(params, "(as&s)", &uris, nullptr);
      const gchar* uri = nullptr;
      {
        // The strings are borrowed from params, and push_back copies them into the record.
        std::lock_guard lock(s->mu);
        while (g_variant_iter_next(uris, "&s", &uri)) s->shown.push_back(uri);
      }
      g_variant_iter_free(uris);
      g_dbus_method_invocation_return_value(call, nullptr);
    } else {
      // The remaining methods have no output arguments, so an empty answer satisfies them. They
      // leave no record.
      g_dbus_method_invocation_return_value(call, nullptr);
    }
  }

  static GVariant* onGetProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                 const gchar* property, GError**, gpointer self) {
    auto* s = static_cast<services*>(self);
    std::string p = property;
    if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (p == "ProtocolVersion") return g_variant_new_int32(0);
    GVariantBuilder b;
    // The explicit type lets an empty list still come out as a valid "as" value. What is left at
    // this point is RegisteredStatusNotifierItems.
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    std::lock_guard lock(s->mu);
    for (const std::string& item : s->items) g_variant_builder_add(&b, "s", item.c_str());
    return g_variant_builder_end(&b);
  }

  // Started in the constructor's body, when the members declared below already exist.
  std::thread thread;
  // Set by the services thread before ready is announced, then shared with test threads for their
  // own calls.
  GDBusConnection* conn = nullptr;
  GMainLoop* loop = nullptr;

  mutable std::mutex mu;  // guards the records below
  // Signalled for items alone: new notes or shown addresses wake nobody.
  std::condition_variable changed;
  std::vector<std::string> items;  // bus name and object path, joined
  std::vector<Notification> notes;
  std::vector<std::string> shown;
};

FakeDesktopBus::FakeDesktopBus() {
  std::string config = m_dir / "bus.conf";
  WriteFile(config, replaceAll(kConfig, "@DIR@", m_dir.path()));
  int fds[2];
  // Close-on-exec keeps both ends out of the daemon, which gets just the copy that SpawnQuiet
  // places on descriptor 3.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe for dbus-daemon");
  try {
    m_pid = SpawnQuiet({"dbus-daemon", "--config-file=" + config, "--nofork", "--nopidfile",
                        "--print-address=3"},
                       fds[1]);
  } catch (...) {
    ::close(fds[0]);
    ::close(fds[1]);
    throw;
  }
  ::close(fds[1]);
  // With the write end closed here, a daemon that dies before printing gives end of file at once
  // instead of using up the ten seconds.
  std::string address;
  try {
    address = ReadLine(fds[0], 10s, "dbus-daemon");
  } catch (...) {
    ::close(fds[0]);
    // The destructor does not run when the constructor throws, so the daemon has to be stopped
    // here.
    StopChild(m_pid);
    throw;
  }
  ::close(fds[0]);
  // Set before services starts its thread, since changing the environment while another thread
  // reads it is a data race.
  m_env.Set("DBUS_SESSION_BUS_ADDRESS", address);
  m_services = std::make_unique<services>(address);
  // The names come last, when the objects are registered, so a client that sees a name appear
  // finds something answering behind it.
  setWatcher(true);
  m_services->own(kNotificationsName, true);
  setFileManager(true);
}

FakeDesktopBus::~FakeDesktopBus() {
  // The fakes go first, so that they close their connection while the daemon is still there.
  m_services.reset();
  if (m_pid > 0) StopChild(m_pid);
}

void FakeDesktopBus::setWatcher(bool present) { m_services->own(kWatcherName, present); }

void FakeDesktopBus::setFileManager(bool present) { m_services->own(kFileManagerName, present); }

// Returns a copy made under the lock, so the caller can walk it while further notes arrive.
std::vector<FakeDesktopBus::Notification> FakeDesktopBus::notifications() const {
  std::lock_guard lock(m_services->mu);
  return m_services->notes;
}

std::vector<std::string> FakeDesktopBus::shownItems() const {
  std::lock_guard lock(m_services->mu);
  return m_services->shown;
}

// When the limit passes, the result is less than n, so the caller has to compare it. The count
// never falls: an item that registers again after the watcher comes back is counted twice.
std::size_t FakeDesktopBus::waitItems(std::size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(m_services->mu);
  m_services->changed.wait_for(lock, limit, [&] { return m_services->items.size() >= n; });
  return m_services->items.size();
}

namespace {

// The last registered item's menu: its bus name and the object path of its dbusmenu.
std::pair<std::string, std::string> menuOf(GDBusConnection* c, const std::string& item) {
  // ":1.5/StatusNotifierItem" splits into ":1.5" and "/StatusNotifierItem", the slash staying with
  // the path.
  std::size_t slash = item.find('/');
  std::string name = item.substr(0, slash), path = item.substr(slash);
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      c, name.c_str(), path.c_str(), "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, kCallLimitMs, nullptr, &error);
  if (!reply) {
    std::string why = error ? error->message : "no answer";
    if (error) g_error_free(error);
    throw std::runtime_error("the item's Menu: " + why);
  }
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  // Copied into a string before the unref below frees the memory it points to.
  std::string menu = g_variant_get_string(value, nullptr);
  g_variant_unref(value);
  g_variant_unref(reply);
  return {name, menu};
}

}  // namespace

std::vector<FakeDesktopBus::MenuEntry> FakeDesktopBus::menu() {
  std::string item;
  {
    // The lock covers just the copy. Held across the calls below, it would stall the services
    // thread whenever that needs to record something.
    std::lock_guard lock(m_services->mu);
    if (m_services->items.empty()) throw std::runtime_error("no item registered");
    item = m_services->items.back();
  }
  auto [name, path] = menuOf(m_services->conn, item);
  // An empty list of property names asks for all properties, and depth 1 in the call limits the
  // answer to the root's direct children.
  const gchar* none[] = {nullptr};
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      m_services->conn, name.c_str(), path.c_str(), "com.canonical.dbusmenu", "GetLayout",
      g_variant_new("(ii^as)", 0, 1, none), nullptr, G_DBUS_CALL_FLAGS_NONE, kCallLimitMs, nullptr,
      &error);
  if (!reply) {
    std::string why = error ? error->message : "no answer";
    if (error) g_error_free(error);
    throw std::runtime_error("GetLayout: " + why);
  }
  std::vector<MenuEntry> out;
  // The reply is (u(ia{sv}av)): child 0 is the revision and child 1 the root, whose own child 2 is
  // the list of entries.
  GVariant* root = g_variant_get_child_value(reply, 1);
  GVariant* children = g_variant_get_child_value(root, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    // Entries arrive wrapped in a variant, so there are two references to release for each, plus
    // the one on props.
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    MenuEntry e;
    GVariant* props = nullptr;
    g_variant_get(child, "(i@a{sv}@av)", &e.id, &props, nullptr);
    const gchar* text = nullptr;
    if (g_variant_lookup(props, "label", "&s", &text)) e.label = text;
    if (g_variant_lookup(props, "type", "&s", &text)) e.separator = std::string(text) == "separator";
    // Menus may leave out properties that have their default value, and a failed lookup leaves the
    // variable alone, so both flags start as TRUE.
    gboolean enabled = TRUE;
    if (g_variant_lookup(props, "enabled", "b", &enabled)) e.enabled = enabled;
    gboolean visible = TRUE;
    g_variant_lookup(props, "visible", "b", &visible);
    // Hidden entries are dropped, so click cannot find them either.
    if (visible) out.push_back(e);
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(reply);
  return out;
}

// Fetches the menu afresh to turn the label into an id. If two entries share the label, the later
// one is clicked.
void FakeDesktopBus::click(const std::string& label) {
  int id = -1;
  std::string seen;
  for (const MenuEntry& e : menu()) {
    if (e.label == label) id = e.id;
    seen += " [" + e.label + "]";
  }
  // Listing the labels that were found shows at once whether an underscore or a changed text
  // caused the miss.
  if (id < 0) throw std::runtime_error("no menu entry " + label + "; the menu has" + seen);
  std::string item;
  {
    std::lock_guard lock(m_services->mu);
    item = m_services->items.back();
  }
  auto [name, path] = menuOf(m_services->conn, item);
  // A failed call is not reported, so a test has to look for the effect of the click.
  GVariant* reply = g_dbus_connection_call_sync(
      m_services->conn, name.c_str(), path.c_str(), "com.canonical.dbusmenu", "Event",
      g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr,
      G_DBUS_CALL_FLAGS_NONE, kCallLimitMs, nullptr, nullptr);
  if (reply) g_variant_unref(reply);
}

}  // namespace velx::testing
