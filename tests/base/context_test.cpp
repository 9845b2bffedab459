/*
 * Checks how contexts end, by cancel or by deadline, and how that end reaches descendants,
 * sleepers and callbacks. Contexts are built as parent and child; the tests end one and look at
 * the state, the error type and text, and the callback counts of the others. SleepFor serves as
 * the blocking wait: true means the full time passed, false that the context ended first. Short
 * timeouts drive the deadline cases, while limits of 30 s and more only keep a failure from
 * hanging.
 */
#include "base/context.h"

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace velx::base {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

TEST(Context, BackgroundNeverEnds) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_EQ(bg.Err(), nullptr);
  EXPECT_NO_THROW(bg.Check());
  EXPECT_EQ(bg.Deadline(), std::nullopt);
  EXPECT_EQ(bg.Remaining(), Steady::duration::max());
  EXPECT_TRUE(SleepFor(bg, 1ms));
}

TEST(Context, CancelPropagatesToChildrenOnly) {
  auto [parent, cancelParent] = WithCancel(Context::Background());
  auto [child, cancelChild] = WithCancel(parent);
  auto [grandchild, cancelGrandchild] = WithTimeout(child, 1h);
  auto [sibling, cancelSibling] = WithCancel(parent);

  cancelChild();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(sibling.Done());

  cancelParent();
  cancelParent();  // a second call does nothing
  EXPECT_TRUE(sibling.Done());
  Context copy = sibling;
  EXPECT_EQ(copy.Status(), Context::State::Cancelled);
  try {
    copy.Check();
    FAIL() << "no throw";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "context canceled");
    EXPECT_NE(As<Cancelled>(e), nullptr);
    EXPECT_EQ(As<DeadlineExceeded>(e), nullptr);
    EXPECT_TRUE(Is(e, kContextCanceled));
  }
  // The reason comes from whichever end happened first: the grandchild has its own 1 h deadline
  // but reports the cancel it got through child.
  EXPECT_NE(As<Cancelled>(grandchild.Err()), nullptr);

  // A child of an ended context is ended from the start.
  auto [late, cancelLate] = WithCancel(parent);
  EXPECT_TRUE(late.Done());
}

// A child can shorten its parent's deadline but not extend it: under a 10 s parent, asking for 1 h
// yields the parent's deadline and asking for 1 s yields 1 s.
TEST(Context, ChildDeadlineIsTheEarlier) {
  auto [parent, cancel] = WithTimeout(Context::Background(), 10s);
  auto [later, c1] = WithTimeout(parent, 1h);
  auto [earlier, c2] = WithTimeout(parent, 1s);
  ASSERT_TRUE(parent.Deadline());
  EXPECT_EQ(later.Deadline(), parent.Deadline());
  EXPECT_LT(*earlier.Deadline(), *parent.Deadline());
  EXPECT_GT(earlier.Remaining(), 0s);
  EXPECT_LE(earlier.Remaining(), 1s);
  auto [noDeadline, c3] = WithCancel(parent);
  EXPECT_EQ(noDeadline.Deadline(), parent.Deadline());
}

TEST(Context, DeadlineExceeded) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  EXPECT_FALSE(ctx.Done());
  EXPECT_FALSE(SleepFor(ctx, 10s));  // wakes at the deadline
  EXPECT_TRUE(ctx.Done());
  EXPECT_EQ(ctx.Remaining(), 0s);
  cancel();  // after the deadline the reason stays
  try {
    ctx.Check();
    FAIL() << "no throw";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "context deadline exceeded");
    EXPECT_NE(As<DeadlineExceeded>(e), nullptr);
    EXPECT_TRUE(Is(e, kContextDeadlineExceeded));
  }
  auto [past, c2] = WithDeadline(Context::Background(), Steady::now() - 1s);
  EXPECT_EQ(past.Status(), Context::State::DeadlineExceeded);
  // The child takes over the parent's reason, so it reports the deadline, not a cancel.
  auto [child, c3] = WithCancel(past);
  EXPECT_EQ(child.Status(), Context::State::DeadlineExceeded);
}

TEST(Context, SleepForWakesOnCancel) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto [child, cancelChild] = WithCancel(ctx);
  auto start = Steady::now();
  // The task sleeps on its own copy of child while the cancel hits the parent, so the wake-up has
  // to cross one level.
  auto sleeper = std::async(std::launch::async, [c = child] { return SleepFor(c, 60s); });
  std::this_thread::sleep_for(20ms);
  cancel();
  EXPECT_FALSE(sleeper.get());
  EXPECT_LT(Steady::now() - start, 30s);
  EXPECT_FALSE(SleepFor(child, 1ms));  // already ended
  auto [fresh, c2] = WithCancel(Context::Background());
  EXPECT_TRUE(SleepFor(fresh, 1ms));
}

TEST(Context, OnCancelRunsOnceAtTheDeadline) {
  std::promise<void> fired;
  std::atomic<int> calls{0};
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30ms);
  auto reg = ctx.OnCancel([&] {
    // Only the first call fulfils the promise, since a second set_value would throw; repeats show
    // up in the count instead.
    if (calls.fetch_add(1) == 0) fired.set_value();
  });
  // Nobody polls the context: the shared deadline thread runs the callback.
  EXPECT_EQ(fired.get_future().wait_for(30s), std::future_status::ready);
  cancel();
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(ctx.Status(), Context::State::DeadlineExceeded);

  // Registered after the end: runs at once.
  int late = 0;
  auto reg2 = ctx.OnCancel([&] { ++late; });
  EXPECT_EQ(late, 1);
}

TEST(Context, OnCancelRegistrationUnregisters) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int kept = 0, dropped = 0;
  auto reg = ctx.OnCancel([&] { ++kept; });
  {
    // Destroying the registration at the end of this block drops its callback before the cancel.
    auto gone = ctx.OnCancel([&] { ++dropped; });
  }
  CancelRegistration moved = ctx.OnCancel([&] { ++kept; });
  CancelRegistration target;
  // Moving by construction and then by assignment must keep the callback registered exactly once:
  // reg and target together make kept 2.
  target = std::move(moved);
  cancel();
  EXPECT_EQ(kept, 2);
  EXPECT_EQ(dropped, 0);
  auto bg = Context::Background().OnCancel([&] { ++dropped; });
  EXPECT_EQ(dropped, 0);
}

TEST(Context, CallbackMayCancelAnotherContext) {
  auto [a, cancelA] = WithCancel(Context::Background());
  auto [b, cancelB] = WithCancel(Context::Background());
  auto regA = a.OnCancel([cancelB = cancelB] { cancelB(); });
  auto regB = b.OnCancel([cancelA = cancelA] { cancelA(); });  // a cycle ends too
  // The calls run cancelA, regA, cancelB, regB and cancelA again; the last finds a already ended
  // and returns. Holding a non-recursive lock while callbacks run would deadlock here.
  cancelA();
  EXPECT_TRUE(a.Done());
  EXPECT_TRUE(b.Done());
}

TEST(Context, ManyThreads) {
  auto [root, cancelRoot] = WithCancel(Context::Background());
  std::atomic<int> woken{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, r = root, i] {
      for (int k = 0; k < 50; ++k) {
        // Timeouts are 1 to 3 ms (i=7, k=49 gives 1 + 56 % 3 = 3), below the 5 ms sleep, so
        // deadlines fire constantly while odd rounds cancel early.
        auto [c, cancel] = WithTimeout(r, std::chrono::milliseconds(1 + (i + k) % 3));
        auto reg = c.OnCancel([] {});
        if (k % 2) cancel();
        SleepFor(c, 5ms);
      }
      // Gives false whether the root ended before this sleep or during it, so all 8 threads count
      // however far they got by the cancel.
      if (!SleepFor(r, 60s)) woken.fetch_add(1);
    });
  }
  std::this_thread::sleep_for(50ms);
  cancelRoot();
  for (auto& t : threads) t.join();
  EXPECT_EQ(woken.load(), 8);
}

}  // namespace
}  // namespace velx::base
