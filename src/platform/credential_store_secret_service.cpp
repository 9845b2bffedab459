// The Secret Service backend, through libsecret's synchronous calls. libsecret (and GLib with it)
// is loaded with dlopen on the first call rather than linked: linked, it would be loaded at every
// start of every program, commands that never touch a credential included. Its header is still
// included for the types and constants.
//
// The synchronous calls wait on the session bus without a limit of their own, so each call gets a
// GCancellable that a timer cancels when the call's time limit passes.
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

#include <dlfcn.h>
#include <libsecret/secret.h>
#include <sys/auxv.h>
#include <sys/stat.h>

#include "base/duration.h"
#include "platform/credential_store.h"

namespace velx::platform {
namespace {

const SecretSchema* schema() {
  static const SecretSchema kSchema = [] {
    SecretSchema s{};
    s.name = "io.vellumix.Credential";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &kSchema;
}

struct SecretFunctions {
  decltype(&::secret_password_lookup_binary_sync) lookupBinary;
  decltype(&::secret_password_store_binary_sync) storeBinary;
  decltype(&::secret_password_clear_sync) clear;
  decltype(&::secret_value_new) valueNew;
  decltype(&::secret_value_get) valueGet;
  decltype(&::secret_value_unref) valueUnref;
  // GLib's and GIO's, found through libsecret's dependencies
  decltype(&::g_clear_error) clearError;
  decltype(&::g_cancellable_new) cancellableNew;
  decltype(&::g_cancellable_cancel) cancellableCancel;
  decltype(&::g_object_unref) objectUnref;
  decltype(&::g_io_error_quark) ioErrorQuark;
};

struct LoadedSecret {
  SecretFunctions functions{};
  std::string failure;  // empty when loaded
};

// The loader's text for the last failure, or fallback when it has none.
std::string loaderError(const char* fallback) {
  const char* text = dlerror();
  return text ? text : fallback;
}

LoadedSecret loadSecret() {
  LoadedSecret l;
  void* library = dlopen("libsecret-1.so.0", RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    l.failure = loaderError("libsecret-1.so.0 not found");
    return l;
  }
  auto resolve = [&](const char* name, auto& out) {
    if (!l.failure.empty()) return;
    dlerror();  // clear an older failure, so that one of this lookup is not mistaken for it
    void* symbol = dlsym(library, name);
    if (!symbol) {
      l.failure = loaderError(name);
      return;
    }
    out = reinterpret_cast<std::remove_reference_t<decltype(out)>>(symbol);
  };
  SecretFunctions& f = l.functions;
  resolve("secret_password_lookup_binary_sync", f.lookupBinary);
  resolve("secret_password_store_binary_sync", f.storeBinary);
  resolve("secret_password_clear_sync", f.clear);
  resolve("secret_value_new", f.valueNew);
  resolve("secret_value_get", f.valueGet);
  resolve("secret_value_unref", f.valueUnref);
  resolve("g_clear_error", f.clearError);
  resolve("g_cancellable_new", f.cancellableNew);
  resolve("g_cancellable_cancel", f.cancellableCancel);
  resolve("g_object_unref", f.objectUnref);
  resolve("g_io_error_quark", f.ioErrorQuark);
  return l;
}

// libsecret's functions, loaded by the first call from any thread. A library that cannot be
// loaded counts as a Secret Service that does not answer, now and on every later call.
const SecretFunctions& libsecret() {
  static std::once_flag once;
  static LoadedSecret loaded;
  std::call_once(once, [] { loaded = loadSecret(); });
  if (!loaded.failure.empty()) {
    throw CredentialStoreUnavailable("Secret Service: cannot load libsecret: " + loaded.failure);
  }
  return loaded.functions;
}

// The cancellable of one call, cancelled by a timer of its own when limit passes first.
class CallLimit {
 public:
  CallLimit(const SecretFunctions& lib, std::chrono::milliseconds limit)
      : m_lib(lib),
        m_cancellable(lib.cancellableNew()),
        m_timer([this, limit](std::stop_token stop) {
          std::mutex mutex;
          std::condition_variable_any wake;
          std::unique_lock lock(mutex);
          wake.wait_for(lock, stop, limit, [] { return false; });
          if (stop.stop_requested()) return;
          m_expired = true;
          m_lib.cancellableCancel(m_cancellable);
        }) {}
  CallLimit(const CallLimit&) = delete;
  CallLimit& operator=(const CallLimit&) = delete;
  ~CallLimit() {
    finish();
    m_lib.objectUnref(m_cancellable);
  }

  GCancellable* cancellable() const { return m_cancellable; }

  // Stops the timer; whether the limit had passed.
  bool finish() {
    if (m_timer.joinable()) {
      m_timer.request_stop();
      m_timer.join();
    }
    return m_expired;
  }

 private:
  const SecretFunctions& m_lib;
  GCancellable* m_cancellable;
  std::atomic<bool> m_expired = false;
  std::jthread m_timer;  // last: it starts once the members it uses exist
};

// Any failure of a call means the service did not answer usefully: no bus, no service on it,
// a locked collection that cannot be opened, or no reply in time.
// Only call limits cancel, so a cancelled call also counts as expired when the cancellation was
// another call's: libsecret shares one connection attempt between calls, and a call that joins an
// attempt cancelled by an earlier call's limit fails at once with that cancellation.
[[noreturn]] void throwUnanswered(GError* error, bool expired, std::chrono::milliseconds limit) {
  const SecretFunctions& lib = libsecret();
  bool cancelled =
      error && error->domain == lib.ioErrorQuark() && error->code == G_IO_ERROR_CANCELLED;
  std::string text = "Secret Service: ";
  if (expired || cancelled) {
    text += "no answer within " + base::FormatDuration(limit);
  } else {
    text += error && error->message ? error->message : "unknown failure";
  }
  lib.clearError(&error);
  throw CredentialStoreUnavailable(text);
}

// Whether nothing is at path, following links as a connect does.
bool nothingAt(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// Whether libsecret could only reach the Secret Service through a session bus whose socket is
// missing, so that every call would fail. Only the plainest cases are recognised: any other
// address, backend or environment counts as one that might answer.
bool sessionBusMissing() {
  // A privileged process's GIO ignores the environment; SECRET_BACKEND and a Flatpak sandbox
  // choose libsecret's other backends.
  if (::getauxval(AT_SECURE) != 0 || std::getenv("SECRET_BACKEND") != nullptr ||
      !nothingAt("/.flatpak-info")) {
    return false;
  }
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
    // One address of one key, unescaped: "unix:path=/..." and nothing else.
    constexpr std::string_view kPrefix = "unix:path=";
    const std::string_view text(address);
    if (!text.starts_with(kPrefix)) return false;
    const std::string_view path = text.substr(kPrefix.size());
    if (!path.starts_with('/') || path.find_first_of(",;%") != std::string_view::npos) {
      return false;
    }
    return nothingAt(std::string(path));
  }
  // Without an address GIO takes the runtime folder's "bus", else starts a bus for the X11
  // display, and has none to start without one.
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (std::getenv("DISPLAY") != nullptr || runtime == nullptr || runtime[0] != '/') return false;
  return nothingAt(std::string(runtime) + "/bus");
}

class SecretServiceStore : public CredentialStore {
 public:
  explicit SecretServiceStore(SecretServiceSettings settings) : m_settings(settings) {}

  bool CannotAnswer() const override { return sessionBusMissing(); }

  std::optional<std::string> Read(std::string_view service, std::string_view account) override {
    const SecretFunctions& lib = libsecret();
    std::string s(service), a(account);
    GError* error = nullptr;
    CallLimit limit(lib, m_settings.CallLimit);
    SecretValue* value =
        lib.lookupBinary(schema(), limit.cancellable(), &error, "service", s.c_str(), "account",
                         a.c_str(), static_cast<char*>(nullptr));
    if (error) throwUnanswered(error, limit.finish(), m_settings.CallLimit);
    if (!value) return std::nullopt;
    gsize length = 0;
    const gchar* bytes = lib.valueGet(value, &length);
    std::string secret(bytes, length);
    lib.valueUnref(value);
    return secret;
  }

  void Write(std::string_view service, std::string_view account, std::string_view secret) override {
    CheckCredentialSize(service, account, secret);
    const SecretFunctions& lib = libsecret();
    std::string s(service), a(account);
    std::string label = s + ":" + a;
    SecretValue* value =
        lib.valueNew(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    GError* error = nullptr;
    CallLimit limit(lib, m_settings.CallLimit);
    lib.storeBinary(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value, limit.cancellable(),
                    &error, "service", s.c_str(), "account", a.c_str(),
                    static_cast<char*>(nullptr));
    lib.valueUnref(value);
    if (error) throwUnanswered(error, limit.finish(), m_settings.CallLimit);
  }

  bool Delete(std::string_view service, std::string_view account) override {
    const SecretFunctions& lib = libsecret();
    std::string s(service), a(account);
    GError* error = nullptr;
    CallLimit limit(lib, m_settings.CallLimit);
    gboolean removed = lib.clear(schema(), limit.cancellable(), &error, "service", s.c_str(),
                                 "account", a.c_str(), static_cast<char*>(nullptr));
    if (error) throwUnanswered(error, limit.finish(), m_settings.CallLimit);
    return removed;
  }

 private:
  SecretServiceSettings m_settings;
};

}  // namespace

std::unique_ptr<CredentialStore> NewSecretServiceStore(SecretServiceSettings settings) {
  return std::make_unique<SecretServiceStore>(settings);
}

}  // namespace velx::platform
