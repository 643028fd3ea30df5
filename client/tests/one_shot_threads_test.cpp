// The one-shot wait under the channel waits, when its execution context
// ends first: a pending wait goes with the context (its coroutine frame
// too), and a wake-up that comes later, from any thread, does nothing. A
// wake-up dropped unused destroys its wait, as before. Run under
// AddressSanitizer and ThreadSanitizer.
#include "morvane/client/channel.hpp"
#include "morvane/client/channel_asio.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace morvane::client {
namespace {

// Where a test keeps the wake-up a wait handed out.
struct WakeSlot {
  std::mutex mutex;
  std::function<void()> fire;
  bool registered() {
    std::lock_guard lock(mutex);
    return static_cast<bool>(fire);
  }
  std::function<void()> take() {
    std::lock_guard lock(mutex);
    return std::exchange(fire, nullptr);
  }
};

// Waits once; `alive` lives in the frame, so it expires with the frame.
asio::awaitable<void> wait_once(std::shared_ptr<int> alive, WakeSlot* slot, std::atomic<bool>* resumed) {
  // Named, not built inside the co_await (g++ 12 destroys such temporaries twice).
  const auto registrar = [slot](std::function<void()> fire) {
    std::lock_guard lock(slot->mutex);
    slot->fire = std::move(fire);
    return true;
  };
  co_await detail::async_one_shot(registrar, asio::use_awaitable);
  resumed->store(true);
  (void)alive;
}

// Runs the context's ready handlers until the wait has handed out its wake-up.
void until_registered(asio::io_context& ctx, WakeSlot& slot) {
  for (int i = 0; i < 1000 && !slot.registered(); ++i) {
    ctx.poll();
    ctx.restart();
  }
  ASSERT_TRUE(slot.registered());
}

TEST(OneShotThreads, AWaitPendingWhenTheContextEndsGoesWithIt) {
  for (const bool on_strand : {false, true}) {
    SCOPED_TRACE(on_strand ? "strand" : "context");
    WakeSlot slot;
    std::atomic<bool> resumed{false};
    auto alive = std::make_shared<int>(0);
    const std::weak_ptr<int> frame = alive;
    {
      asio::io_context ctx;
      if (on_strand) {
        asio::co_spawn(asio::make_strand(ctx), wait_once(std::move(alive), &slot, &resumed), asio::detached);
      } else {
        asio::co_spawn(ctx, wait_once(std::move(alive), &slot, &resumed), asio::detached);
      }
      until_registered(ctx, slot);
      EXPECT_FALSE(frame.expired());
    }
    EXPECT_TRUE(frame.expired()) << "the waiting coroutine outlived its context";
    // Woken from another thread after the context is gone: nothing happens.
    std::function<void()> fire = slot.take();
    std::thread([fire = std::move(fire)]() mutable {
      fire();
      fire = nullptr;
    }).join();
    EXPECT_FALSE(resumed.load());
  }
}

TEST(OneShotThreads, AWakeUpDroppedUnusedDestroysTheWait) {
  WakeSlot slot;
  std::atomic<bool> resumed{false};
  auto alive = std::make_shared<int>(0);
  const std::weak_ptr<int> frame = alive;
  asio::io_context ctx;
  asio::co_spawn(ctx, wait_once(std::move(alive), &slot, &resumed), asio::detached);
  until_registered(ctx, slot);
  std::thread([&] { slot.take() = nullptr; }).join();
  ctx.run();  // returns: the wait is gone, and its work with it
  EXPECT_TRUE(frame.expired());
  EXPECT_FALSE(resumed.load());
}

// A wake-up racing with the context's end: the coroutine either resumes
// (and ends) before the context goes, or goes with it; never touched after.
TEST(OneShotThreads, AWakeUpRacingTheContextsEndIsHarmless) {
  int resumed_runs = 0;
  for (int run = 0; run < 200; ++run) {
    WakeSlot slot;
    std::atomic<bool> resumed{false};
    auto alive = std::make_shared<int>(0);
    const std::weak_ptr<int> frame = alive;
    std::optional<asio::io_context> ctx(std::in_place);
    asio::co_spawn(*ctx, wait_once(std::move(alive), &slot, &resumed), asio::detached);
    until_registered(*ctx, slot);
    std::atomic<bool> go{false};
    std::thread waker([&, fire = slot.take()]() mutable {
      while (!go.load()) std::this_thread::yield();
      fire();
      fire = nullptr;
    });
    go.store(true);
    ctx->poll();  // may run the resumed coroutine, if the wake-up came already
    ctx.reset();
    waker.join();
    EXPECT_TRUE(frame.expired()) << run;
    if (resumed.load()) ++resumed_runs;
  }
  // Both outcomes are correct; which one comes is up to the scheduler.
  std::printf("%d of 200 runs resumed before the context ended\n", resumed_runs);
}

}  // namespace
}  // namespace morvane::client
