#include "platform/interrupt.h"

#include <chrono>
#include <csignal>
#include <thread>

#include <gtest/gtest.h>

#include "base/errors.h"

namespace velx::platform {
namespace {

using namespace std::chrono_literals;

void (*currentHandler())(int) {
  struct sigaction now {};
  ::sigaction(SIGINT, nullptr, &now);
  return now.sa_handler;
}

TEST(InterruptTest, SignalsFillOneSlotUntilReleased) {
  struct sigaction before {};
  ::sigaction(SIGINT, nullptr, &before);
  {
    InterruptSubscription sub;
    EXPECT_FALSE(sub.Wait(0ms));

    // Raised before the wait: kept in the slot, and two of them are one.
    ::raise(SIGINT);
    ::raise(SIGINT);
    EXPECT_TRUE(sub.Wait(0ms));
    EXPECT_FALSE(sub.Wait(20ms));

    // Raised while it waits: the wait ends at once, long before its time.
    std::thread later([] {
      std::this_thread::sleep_for(50ms);
      ::kill(::getpid(), SIGINT);
    });
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(sub.Wait(60s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    later.join();

    EXPECT_THROW(InterruptSubscription(), base::Error) << "one subscription at a time";
  }
  EXPECT_EQ(currentHandler(), before.sa_handler) << "the earlier disposition is back";

  InterruptSubscription again;  // and the signal can be taken anew
  ::raise(SIGINT);
  EXPECT_TRUE(again.Wait(0ms));
}

}  // namespace
}  // namespace velx::platform
