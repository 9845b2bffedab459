// The window layer over GTK 3 and WebKitGTK: a GtkWindow holding one WebKitWebView.
#include <deque>
#include <mutex>
#include <utility>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "base/files.h"
#include "base/json.h"
#include "winui/window.h"

namespace velx::winui {
namespace {

// The page's address. Loading the page as text under one fixed address gives it one origin, so
// its local storage is found again at the next start; the name is reserved and never resolves.
constexpr const char* kBaseURI = "https://app.vellumix.invalid/";

// The page's address and its fragments, as a pattern of the browser's.
constexpr const char* kPagePattern = "https://app.vellumix.invalid/*";

// The name of the page's message channel to the host.
constexpr const char* kChannel = "velx";

// Defined before the page's own scripts: the host function, a post to the host's channel that
// returns at once.
constexpr const char* kInvokeScript = R"JS((function () {
  "use strict";
  var channel = window.webkit.messageHandlers.velx;
  window.__velxInvoke = function (id, name, argsJSON) {
    channel.postMessage(JSON.stringify([Number(id), String(name), String(argsJSON)]));
  };
})();)JS";

// Work for the window thread, run in the order queued by an idle source on the default main
// context. It is always left to the loop (never run at once on the calling thread, which
// g_main_context_invoke does whenever the caller can take the context), and dropped once the
// loop has ended. Shared with the idle source, which may outlive the window.
struct workQueue {
  std::mutex mu;  // guards the members below
  std::deque<std::function<void()>> work;
  bool scheduled = false;  // an idle source will drain the queue
  bool ended = false;
};

gboolean drainQueue(gpointer data) {
  workQueue& q = **static_cast<std::shared_ptr<workQueue>*>(data);
  for (;;) {
    std::function<void()> next;
    {
      std::lock_guard lock(q.mu);
      if (q.ended || q.work.empty()) {
        q.scheduled = false;
        return G_SOURCE_REMOVE;
      }
      next = std::move(q.work.front());
      q.work.pop_front();
    }
    try {
      next();
    } catch (...) {
      // Work for the window must not end the loop; its owner reports its own failures.
    }
  }
}

bool isPageURI(const char* uri) {
  if (!uri) return false;
  std::string_view u(uri), base(kBaseURI);
  return u == base ||
         (u.size() > base.size() && u.substr(0, base.size()) == base && u[base.size()] == '#');
}

class gtkWindow final : public WindowLayer {
 public:
  bool init(const WindowOptions& options);
  ~gtkWindow() override;

  void bind(HostFunction fn) override;
  void navigate(std::string_view html) override;
  void evaluate(std::string_view script) override;
  void dispatch(std::function<void()> work) override;
  void run() override;
  void quit() override;
  void show() override;
  void hide() override;
  void present() override;
  void setMinimumSize(int width, int height) override;
  void onClose(std::function<bool()> hook) override;
  void close() override;
  void setClipboard(const std::string& text) override;

  bool developerExtras() const;

 private:
  static void onMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self);
  static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer);
  static gboolean onContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                gpointer self);
  static gboolean onDelete(GtkWidget*, GdkEvent*, gpointer self);
  static void onDestroy(GtkWidget*, gpointer self);

  bool m_debug = false;
  GMainLoop* m_loop = nullptr;
  WebKitWebContext* m_context = nullptr;
  WebKitUserContentManager* m_content = nullptr;
  GtkWidget* m_window = nullptr;  // null once destroyed
  WebKitWebView* m_view = nullptr;
  HostFunction m_host;
  std::function<bool()> m_closeHook;
  std::shared_ptr<workQueue> m_queue = std::make_shared<workQueue>();
};

bool gtkWindow::init(const WindowOptions& options) {
  if (!gtk_init_check(nullptr, nullptr)) return false;
  try {
    base::MkdirAll(options.dataDir, 0700);
  } catch (const std::exception&) {
    return false;
  }
  m_debug = options.debug;
  m_loop = g_main_loop_new(nullptr, FALSE);

  std::string data = options.dataDir.string();
  std::string cache = (options.dataDir / "cache").string();
  WebKitWebsiteDataManager* store = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  m_context = webkit_web_context_new_with_website_data_manager(store);
  g_object_unref(store);
  // The page's process runs confined, as the browser's pages do.
  webkit_web_context_set_sandbox_enabled(m_context, TRUE);

  m_content = webkit_user_content_manager_new();
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, m_debug);
  m_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", m_context,
                                        "user-content-manager", m_content, "settings", settings,
                                        nullptr));
  g_object_unref(settings);
  g_signal_connect(m_view, "decide-policy", G_CALLBACK(onDecidePolicy), this);
  g_signal_connect(m_view, "context-menu", G_CALLBACK(onContextMenu), this);

  m_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(m_window), options.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(m_window), options.width, options.height);
  gtk_window_set_position(GTK_WINDOW(m_window), GTK_WIN_POS_CENTER);
  gtk_container_add(GTK_CONTAINER(m_window), GTK_WIDGET(m_view));
  g_object_ref(m_view);  // kept past the window's destruction
  g_signal_connect(m_window, "delete-event", G_CALLBACK(onDelete), this);
  g_signal_connect(m_window, "destroy", G_CALLBACK(onDestroy), this);
  gtk_widget_show(GTK_WIDGET(m_view));
  if (!options.hidden) gtk_widget_show(m_window);
  return true;
}

gtkWindow::~gtkWindow() {
  {
    std::lock_guard lock(m_queue->mu);
    m_queue->ended = true;
  }
  if (m_window) gtk_widget_destroy(m_window);
  if (m_view) g_object_unref(m_view);
  if (m_content) g_object_unref(m_content);
  if (m_context) g_object_unref(m_context);
  if (m_loop) g_main_loop_unref(m_loop);
}

void gtkWindow::bind(HostFunction fn) {
  m_host = std::move(fn);
  g_signal_connect(m_content, "script-message-received::velx", G_CALLBACK(onMessage), this);
  webkit_user_content_manager_register_script_message_handler(m_content, kChannel);
  const char* const allow[] = {kPagePattern, nullptr};
  WebKitUserScript* script =
      webkit_user_script_new(kInvokeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(m_content, script);
  webkit_user_script_unref(script);
}

void gtkWindow::navigate(std::string_view html) {
  webkit_web_view_load_html(m_view, std::string(html).c_str(), kBaseURI);
}

void gtkWindow::evaluate(std::string_view script) {
  webkit_web_view_evaluate_javascript(m_view, script.data(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

void gtkWindow::dispatch(std::function<void()> work) {
  std::function<void()> dropped;  // destroyed after the lock is released
  {
    std::lock_guard lock(m_queue->mu);
    if (m_queue->ended) {
      dropped = std::move(work);
      return;
    }
    m_queue->work.push_back(std::move(work));
    if (m_queue->scheduled) return;
    m_queue->scheduled = true;
  }
  GSource* idle = g_idle_source_new();
  g_source_set_callback(
      idle, drainQueue, new std::shared_ptr<workQueue>(m_queue),
      [](gpointer data) { delete static_cast<std::shared_ptr<workQueue>*>(data); });
  g_source_attach(idle, nullptr);
  g_source_unref(idle);
}

void gtkWindow::run() {
  if (m_window) g_main_loop_run(m_loop);
  std::deque<std::function<void()>> dropped;
  std::lock_guard lock(m_queue->mu);
  m_queue->ended = true;
  dropped.swap(m_queue->work);
}

void gtkWindow::quit() { g_main_loop_quit(m_loop); }

void gtkWindow::show() {
  if (m_window) gtk_widget_show(m_window);
}

void gtkWindow::hide() {
  if (m_window) gtk_widget_hide(m_window);
}

void gtkWindow::present() {
  if (m_window) gtk_window_present(GTK_WINDOW(m_window));
}

void gtkWindow::setMinimumSize(int width, int height) {
  if (!m_window) return;
  GdkGeometry hints{};
  hints.min_width = width;
  hints.min_height = height;
  gtk_window_set_geometry_hints(GTK_WINDOW(m_window), nullptr, &hints, GDK_HINT_MIN_SIZE);
}

void gtkWindow::onClose(std::function<bool()> hook) { m_closeHook = std::move(hook); }

void gtkWindow::close() {
  if (m_window) gtk_window_close(GTK_WINDOW(m_window));
}

void gtkWindow::setClipboard(const std::string& text) {
  gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.data(),
                         static_cast<gint>(text.size()));
}

bool gtkWindow::developerExtras() const {
  return webkit_settings_get_enable_developer_extras(webkit_web_view_get_settings(m_view));
}

void gtkWindow::onMessage(WebKitUserContentManager*, WebKitJavascriptResult* result,
                          gpointer self) {
  auto* w = static_cast<gtkWindow*>(self);
  // Only the page itself reaches the host: a message from any other document is dropped.
  if (!w->m_host || !isPageURI(webkit_web_view_get_uri(w->m_view))) return;
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  char* text = jsc_value_to_string(value);
  std::string message(text ? text : "");
  g_free(text);
  try {
    base::Json call = base::ParseJSON(message);
    if (!call.is_array() || call.size() != 3 || !call[1].is_string() || !call[2].is_string()) {
      return;
    }
    w->m_host(base::JsonInt(call[0]), call[1].get<std::string>(), call[2].get<std::string>());
  } catch (...) {
    // Nothing may leave a GLib callback.
  }
}

gboolean gtkWindow::onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  // The window shows the page and nothing else: a document from elsewhere would be handed the
  // host function. Links out go through the page's own calls.
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      isPageURI(webkit_uri_request_get_uri(request))) {
    return FALSE;
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

gboolean gtkWindow::onContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                  WebKitHitTestResult*, gpointer self) {
  return static_cast<gtkWindow*>(self)->m_debug ? FALSE : TRUE;
}

gboolean gtkWindow::onDelete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<gtkWindow*>(self);
  try {
    return w->m_closeHook && w->m_closeHook() ? TRUE : FALSE;
  } catch (...) {
    return FALSE;
  }
}

void gtkWindow::onDestroy(GtkWidget*, gpointer self) {
  auto* w = static_cast<gtkWindow*>(self);
  w->m_window = nullptr;
  g_main_loop_quit(w->m_loop);
}

}  // namespace

std::unique_ptr<WindowLayer> CreateWindowLayer(const WindowOptions& options) {
  auto w = std::make_unique<gtkWindow>();
  if (!w->init(options)) return nullptr;
  return w;
}

bool DeveloperExtrasEnabled(const WindowLayer& window) {
  auto* w = dynamic_cast<const gtkWindow*>(&window);
  return w && w->developerExtras();
}

}  // namespace velx::winui
