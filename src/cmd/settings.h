// The waits of the command line's commands, one named field per use, with the values the
// program runs with. The run context holds one; in-process tests shorten it.
#pragma once

#include <chrono>

namespace velx::cmd {

struct Settings {
  using ms = std::chrono::milliseconds;

  // volume free-space on the control plane's way: reading the volume's status until nothing is
  // left to upload, and how long that may take.
  ms freeSpacePoll{5'000};
  ms freeSpaceDeadline{3'900'000};

  // appliance move: reading the retirement on the other computer until it has drained, and how
  // long that may take.
  ms movePoll{5'000};
  ms moveDeadline{3'900'000};

  // history progress --watch: asking again while the collector is active.
  ms progressWatch{5'000};

  // engine move without the agent: the least time between two progress notices, and before the
  // first.
  ms engineMoveNotice{5'000};

  // the long export commands: the least time between two progress lines, and before the first.
  ms exportProgress{5'000};

  // admin update upload: how long no byte may move before the upload counts as stalled.
  std::chrono::seconds uploadStall{60};
};

}  // namespace velx::cmd
