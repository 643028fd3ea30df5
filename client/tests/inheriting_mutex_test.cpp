// The shared objects' mutex: a normal thread holding it while a real-time
// thread waits for it runs at the waiter's priority until it unlocks, and
// trying a held lock fails without waiting.
#include "morvane/client/inheriting_mutex.hpp"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

namespace morvane::client {
namespace {

using namespace std::chrono_literals;

// The kernel's effective priority of a thread of this process (field 18 of
// its stat line): 20 + nice for a normal thread, -1 - the real-time
// priority for a real-time one, also while it is boosted by inheritance.
int effective_priority(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The command name is in parentheses and may hold spaces: fields after it.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return 1000;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  for (int i = 3; i <= 18; ++i) rest >> field;  // fields 3 (state) to 18 (priority)
  return std::stoi(field);
}

TEST(InheritingMutex, AHolderRunsAtTheRealTimeWaitersPriority) {
  InheritingMutex mutex;
  std::atomic<pid_t> holder_tid{0};
  std::atomic<bool> waiter_ready{false};
  std::atomic<bool> refused{false};
  std::atomic<int> seen_priority{1000};
  std::thread holder([&] {
    const auto tid = static_cast<pid_t>(::syscall(SYS_gettid));
    const int normal = effective_priority(tid);
    EXPECT_GE(normal, 0) << "the holder starts as a normal thread";
    std::lock_guard lock(mutex);
    holder_tid = tid;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!waiter_ready && !refused && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    // The waiter is about to block or blocks: wait for the boost, bounded.
    int now = normal;
    while (!refused && (now = effective_priority(holder_tid)) >= 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    seen_priority = now;
  });
  while (holder_tid == 0) std::this_thread::yield();
  std::thread waiter([&] {
    sched_param param{};
    param.sched_priority = 10;
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) != 0) {
      refused = true;
      return;
    }
    // The holder polls with sleeps, so this lock blocks while it is held.
    while (mutex.try_lock()) {
      mutex.unlock();
      std::this_thread::sleep_for(1ms);
    }
    waiter_ready = true;
    std::lock_guard lock(mutex);
  });
  waiter.join();
  holder.join();
  if (refused) GTEST_SKIP() << "no right to real-time scheduling here";
  EXPECT_EQ(seen_priority.load(), -11) << "the holder was not boosted to the waiter's priority 10";
}

TEST(InheritingMutex, TryingAHeldLockFailsAtOnce) {
  InheritingMutex mutex;
  std::unique_lock lock(mutex);
  std::atomic<int> result{-1};
  std::thread other([&] { result = mutex.try_lock() ? 1 : 0; });
  other.join();
  EXPECT_EQ(result.load(), 0);
  lock.unlock();
  std::thread again([&] {
    const bool took = mutex.try_lock();
    if (took) mutex.unlock();
    result = took ? 1 : 0;
  });
  again.join();
  EXPECT_EQ(result.load(), 1);
}

}  // namespace
}  // namespace morvane::client
