#include "morvane/app/process_exit.hpp"

#include "morvane/log.hpp"

#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

namespace morvane::app {

namespace {

void flush_everything() noexcept {
  log::flush();
  std::fflush(stdout);
  std::fflush(stderr);
}

// Shared between the exiting thread and its helper; the helper may outlive
// the wait (it is stuck), so it holds its own reference.
struct LastWords {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
};

}  // namespace

void exit_process(int status) noexcept {
  flush_everything();
  ::_exit(status);
}

void exit_process_bounded(int status, void (*last_words)() noexcept, std::chrono::milliseconds deadline) noexcept {
  try {
    auto state = std::make_shared<LastWords>();
    std::thread([state, last_words] {
      last_words();
      flush_everything();
      std::lock_guard lock(state->mutex);
      state->done = true;
      state->cv.notify_all();
    }).detach();
    std::unique_lock lock(state->mutex);
    state->cv.wait_for(lock, deadline, [&] { return state->done; });
  } catch (...) {
    // No thread or no memory: leave without the last words.
  }
  ::_exit(status);
}

}  // namespace morvane::app
