// The text of an alsa-lib error as the log bridge writes it: built in a
// caller's fixed buffer (the handler runs on alsa-lib's threads and must not
// allocate), cut rather than overrun when the buffer is short; and the
// bridge itself: its lines reach the log at DEBUG under `alsa` only, and
// deciding that takes no lock on the audio stream thread.
#include "../src/alsa_log_bridge.hpp"

#include "morvane/log.hpp"
#include "support/alsa_ctl.hpp"

#include <alsa/asoundlib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace morvane::app {
namespace {

TEST(FormatAlsaLine, TextsOverATable) {
  struct Case {
    const char* name;
    const char* file;
    int line;
    const char* function;
    int err;
    const char* message;
    std::size_t size;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"no error code", "pcm.c", 2666, "snd_pcm_open_noupdate", 0, "Unknown PCM default", 256,
       "pcm.c:2666:(snd_pcm_open_noupdate) Unknown PCM default"},
      {"error code appended", "control.c", 1528, "snd_ctl_open_noupdate", -ENOENT, "Invalid CTL default", 256,
       "control.c:1528:(snd_ctl_open_noupdate) Invalid CTL default: No such file or directory"},
      {"missing names", nullptr, 7, nullptr, 0, nullptr, 256, "?:7:(?) "},
      {"cut to the buffer", "pcm.c", 1, "f", -ENOENT, "a long message", 16, "pcm.c:1:(f) a l"},
      {"suffix cut to the buffer", "a.c", 1, "f", -ENOENT, "m", 16, "a.c:1:(f) m: No"},
      {"one byte holds only the end", "a.c", 1, "f", 0, "m", 1, ""},
  };
  for (const Case& c : cases) {
    std::vector<char> out(c.size + 8, 'X');  // bytes past `size` must stay untouched
    const std::size_t n = format_alsa_line(out.data(), c.size, c.file, c.line, c.function, c.err, c.message);
    EXPECT_EQ(std::string(out.data(), n), c.expected) << c.name;
    EXPECT_EQ(out[n], '\0') << c.name;
    EXPECT_LT(n, c.size) << c.name;
    for (std::size_t i = c.size; i < out.size(); ++i) EXPECT_EQ(out[i], 'X') << c.name << " byte " << i;
  }
  char none = 'X';
  EXPECT_EQ(format_alsa_line(&none, 0, "a.c", 1, "f", 0, "m"), 0U);
  EXPECT_EQ(none, 'X');
}

using namespace std::chrono_literals;

// Makes alsa-lib meet an error: it reports "Unknown PCM <name>" through
// its error handler on the calling thread.
void provoke_alsa_error() {
  snd_pcm_t* pcm = nullptr;
  if (snd_pcm_open(&pcm, "morvane_no_such_device", SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK) == 0) snd_pcm_close(pcm);
}

std::vector<std::string> alsa_messages(const log::CaptureSink& sink) {
  std::vector<std::string> out;
  for (const log::Record& r : sink.records()) {
    if (r.target == ALSA_LOG_TARGET && r.level == log::Level::Debug) out.push_back(r.message);
  }
  return out;
}

// Enables `target` at `level` and everything else at INFO.
class OneTargetFilter final : public log::Filter {
 public:
  OneTargetFilter(std::string target, log::Level level) : target_(std::move(target)), level_(level) {}
  [[nodiscard]] bool enabled(std::string_view target, log::Level level) const override {
    return level <= (target == target_ ? level_ : log::Level::Info);
  }
  [[nodiscard]] log::Level max_level() const override { return std::max(level_, log::Level::Info); }

 private:
  std::string target_;
  log::Level level_;
};

TEST(AlsaLogBridge, LinesReachTheLogAtDebugUnderAlsaOnly) {
  struct Case {
    const char* name;
    std::shared_ptr<const log::Filter> filter;
    bool delivered;
  };
  const std::vector<Case> cases = {
      {"alsa at debug", std::make_shared<OneTargetFilter>("alsa", log::Level::Debug), true},
      {"everything at trace", std::make_shared<log::LevelFilter>(log::Level::Trace), true},
      {"another target at debug", std::make_shared<OneTargetFilter>("morvane_client", log::Level::Debug), false},
      {"info", std::make_shared<log::LevelFilter>(log::Level::Info), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::run_in_child(c.name, [&] {
      log::ScopedCapture capture;
      log::set_filter(c.filter);
      install_alsa_log_bridge();
      provoke_alsa_error();
      log::flush();
      const std::vector<std::string> lines = alsa_messages(capture.sink());
      if (!c.delivered) {
        EXPECT_TRUE(lines.empty()) << ::testing::PrintToString(lines);
        return;
      }
      ASSERT_FALSE(lines.empty());
      EXPECT_NE(lines.front().find("Unknown PCM morvane_no_such_device"), std::string::npos) << lines.front();
    });
  }
}

// A filter whose installation can be held: set_filter asks max_level()
// with the log's mutex held, so a thread installing it holds that mutex
// until the test opens the gate.
class HeldFilter final : public log::Filter {
 public:
  [[nodiscard]] bool enabled(std::string_view, log::Level) const override { return true; }
  [[nodiscard]] log::Level max_level() const override {
    std::unique_lock lock(mutex_);
    entered_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
    return log::Level::Trace;
  }
  void wait_entered() const {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return entered_; });
  }
  void open() const {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  mutable bool entered_ = false;
  mutable bool open_ = false;
};

// On a thread whose log lines are deferred (the audio stream thread), the
// bridge decides and queues its line while another thread holds the log's
// mutex: it never waits for that mutex. The line is delivered once the
// mutex is free.
TEST(AlsaLogBridge, TakesNoLockOnADeferredThreadWhateverTheFilter) {
  test::run_in_child("held log mutex", [] {
    log::ScopedCapture capture;  // TRACE everywhere: the level check passes
    install_alsa_log_bridge();
    auto held = std::make_shared<HeldFilter>();
    std::thread holder([&] { log::set_filter(held); });
    held->wait_entered();
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    std::thread stream_like([&] {
      log::set_thread_deferred(true);
      provoke_alsa_error();
      done.set_value();
    });
    // Generous: the handler needs microseconds; a handler that waits for
    // the mutex waits until the gate opens below.
    const bool returned = finished.wait_for(10s) == std::future_status::ready;
    held->open();
    stream_like.join();
    holder.join();
    EXPECT_TRUE(returned) << "the handler waited for the log's mutex";
    log::flush();
    const std::vector<std::string> lines = alsa_messages(capture.sink());
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.front().find("Unknown PCM morvane_no_such_device"), std::string::npos) << lines.front();
  });
}

}  // namespace
}  // namespace morvane::app
