// Every wait of the desktop app, with the values it runs with; tests shorten them.
#pragma once

#include <chrono>
#include <filesystem>

namespace velx::winui {

struct Settings {
  // A second start looks for the first one's hand-over socket this often, this far apart, and
  // gives the whole exchange with it this long.
  int handOverTries = 50;
  std::chrono::milliseconds handOverInterval{100};
  std::chrono::milliseconds handOverExchange{5000};

  // Connecting to the agent: each dial's limit; dials are retried this far apart for this long
  // after the first failure, and after an agent was started (or found running) for this long.
  std::chrono::milliseconds dialLimit{2000};
  std::chrono::milliseconds redialInterval{500};
  std::chrono::milliseconds redialWindow{8000};
  std::chrono::milliseconds startWait{15000};

  // How often the waker queues empty work for the window thread.
  std::chrono::milliseconds wakerInterval{1000};

  // How long a page call waits for the window thread to fill the clipboard; how long the folder
  // picker may stay open; each call to a service on the session bus; how long the start waits
  // for the desktop's panel to take the notification-area item.
  std::chrono::milliseconds clipboardWait{5000};
  std::chrono::milliseconds pickFolderLimit{std::chrono::minutes(10)};
  std::chrono::milliseconds busLimit{5000};
  std::chrono::milliseconds trayRegisterWait{2000};

  // The folder the agent program is looked for in, started from and recognised by; empty: this
  // program's own folder.
  std::filesystem::path programDir;
};

}  // namespace velx::winui
