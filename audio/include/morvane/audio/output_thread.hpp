// One audio output: a dedicated thread that opens an output stream on the
// default device for a captured stream format, keeps it playing until it
// is told to stop, and releases it.
//
// The supervisor holds an AudioOutputThread per running output. It asks
// the thread to stop and learns that it has ended through OutputControl
// (a stop flag with a condition variable, and an end flag with a one-shot
// wake-up that the supervisor turns into an asynchronous wait).
#pragma once

#include "morvane/audio/output_callback.hpp"
#include "morvane/error.hpp"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace morvane::audio {

// What each output thread receives (shared copies and the captured format).
struct OutputWork {
  client::SharedStream stream;
  client::SharedTimeProvider time_provider;
  SharedEqualizer eq;
  SharedEqualizer speaker_eq;
  std::shared_ptr<Mixer> shared_mixer;
  std::shared_ptr<FadeState> fade;
  std::shared_ptr<std::atomic<bool>> format_changed;
  protocol::SampleFormat captured_format;  // rate and channels non-zero
};

// Stop request and end notice between a supervisor and one output thread.
// Thread-safe.
class OutputControl {
 public:
  // Wakes the output thread's wait_for_stop().
  void request_stop();
  // Blocks until request_stop() (output thread).
  void wait_for_stop();
  // Records that the thread's work is over and runs the end waker, if any.
  void mark_ended();
  [[nodiscard]] bool ended() const;
  // Registers a one-shot callback for the end; returns false (and keeps
  // nothing) when the thread has already ended.
  bool set_end_waker(std::function<void()> waker);
  // Drops a registered end waker without running it.
  void clear_end_waker();
  // Waits up to `timeout` for the end; true when it has ended.
  bool wait_ended_for(std::chrono::milliseconds timeout);

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool stop_ = false;
  bool ended_ = false;
  std::function<void()> end_waker_;
};

// Opens and plays the output for `work` until `control` asks it to stop,
// then releases it. Returns the error that kept it from starting:
// "no output device", the configuration choice's errors, the layer's
// errors from building or starting the stream.
Result<void> run_audio_output(const OutputWork& work, OutputControl& control);

// Body of an output thread: run_audio_output, ERROR "Audio output failed"
// {error} when it fails or throws (the exception's text); then the end is
// marked. Never throws.
void audio_output_thread(const OutputWork& work, OutputControl& control);

// Calls `hook` on every output thread after its output is over and before
// its end is marked (nullptr: none), so that a test can hold a thread
// there. Tests only.
void set_output_end_hook_for_testing(void (*hook)()) noexcept;

// A running output thread. Destroying the handle while the thread runs
// asks it to stop and waits up to kJoinBound for it; a thread that takes
// longer is left to finish on its own (detached), never ending the process.
class AudioOutputThread {
 public:
  static constexpr std::chrono::milliseconds kJoinBound{2000};

  // Starts the thread; fails with the system's text when it cannot be made.
  static Result<std::unique_ptr<AudioOutputThread>> start(OutputWork work);
  ~AudioOutputThread();
  AudioOutputThread(const AudioOutputThread&) = delete;
  AudioOutputThread& operator=(const AudioOutputThread&) = delete;

  [[nodiscard]] const std::shared_ptr<OutputControl>& control() const noexcept { return control_; }
  // Joins the thread; call only once control()->ended() holds (it then
  // returns at once).
  void join();

 private:
  AudioOutputThread() = default;
  std::shared_ptr<OutputControl> control_;
  std::thread thread_;
};

}  // namespace morvane::audio
