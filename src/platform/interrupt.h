// The interrupt signal (Ctrl-C, SIGINT) as a one-slot queue that a loop reads while it waits,
// for a command that ends cleanly on Ctrl-C instead of being killed by it.
#pragma once

#include <chrono>

namespace velx::platform {

// While it lives, SIGINT no longer ends the process: each one fills the queue's single slot (a
// second one before the slot is read adds nothing). The signal's earlier disposition comes
// back when it goes, on every way out of its scope. One subscription lives at a time.
class InterruptSubscription {
 public:
  // Throws base::Error when the signal cannot be taken or another subscription is held.
  InterruptSubscription();
  ~InterruptSubscription();
  InterruptSubscription(const InterruptSubscription&) = delete;
  InterruptSubscription& operator=(const InterruptSubscription&) = delete;

  // Waits up to d for the slot to fill; true (and the slot emptied) when an interrupt arrived,
  // also one that arrived before the call.
  bool Wait(std::chrono::milliseconds d);
};

}  // namespace velx::platform
