// What the page tells the host for the notification-area icon: connection, sign-in, the engine
// and the mounted volumes. The page sends a whole new record whenever it changes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velx::winui {

struct TrayMount {
  std::string name;
  std::string mountpoint;
};

struct TrayState {
  bool connected = false;
  bool signedIn = false;
  bool engineKnown = false;
  std::string engine;  // the engine's status text, such as "Running"; "" when there is none
  std::vector<TrayMount> mounts;
};

// Decodes the page's JSON object. Missing keys, and keys that are null, keep their empty
// values; other keys are ignored. Anything but an object, or a key (or a mount's key) of the
// wrong type, throws base::Error "trayState needs the state".
TrayState decodeTrayState(std::string_view json);

}  // namespace velx::winui
