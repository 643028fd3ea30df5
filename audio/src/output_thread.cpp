/*
 * Runs one audio output on a thread of its own. The thread opens the default device, builds a
 * stream whose callback feeds write_output from heap-held state, plays until a stop is requested,
 * then releases the stream. OutputControl pairs a stop flag and an ended flag under one mutex and
 * condition variable, with a one-shot waker that mark_ended runs outside the lock.
 * AudioOutputThread owns the thread and a shared share of the control. Its destructor requests a
 * stop, then joins, or detaches if the thread has not ended within kJoinBound.
 */
#include "morvane/audio/output_thread.hpp"

#include "morvane/audio/alsa_output.hpp"
#include "morvane/audio/output_config.hpp"
#include "morvane/log.hpp"

#include <fmt/format.h>

#include <atomic>
#include <exception>
#include <string_view>
#include <system_error>

namespace morvane::audio {

namespace {

constexpr const char* kTarget = "morvane_client::player";

// Atomic because the test sets it from one thread while the output thread reads it.
std::atomic<void (*)()> g_before_end_hook{nullptr};

}  // namespace

void set_output_end_hook_for_testing(void (*hook)()) noexcept { g_before_end_hook.store(hook); }

void OutputControl::request_stop() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  cv_.notify_all();
}

void OutputControl::wait_for_stop() {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return stop_; });
}

// The waker is moved out under the lock but called after the lock is released, so a waker that
// takes this mutex cannot deadlock. Taking it also means it runs at most once.
void OutputControl::mark_ended() {
  std::function<void()> waker;
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
    waker = std::move(end_waker_);
    end_waker_ = nullptr;
  }
  cv_.notify_all();
  if (waker) waker();
}

bool OutputControl::ended() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

// Returns false once ended, so a caller never waits on a waker that can no longer fire.
bool OutputControl::set_end_waker(std::function<void()> waker) {
  std::lock_guard lock(mutex_);
  if (ended_) return false;
  end_waker_ = std::move(waker);
  return true;
}

void OutputControl::clear_end_waker() {
  // Declared before the lock, so the old waker is destroyed only after the mutex has been
  // released.
  std::function<void()> old;
  std::lock_guard lock(mutex_);
  old = std::move(end_waker_);
  end_waker_ = nullptr;
}

// True if the output ended within the timeout.
bool OutputControl::wait_ended_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] { return ended_; });
}

Result<void> run_audio_output(const OutputWork& work, OutputControl& control) {
  const OutputHost host = OutputHost::default_host();
  const std::optional<OutputDevice> device = host.default_output_device();
  if (!device) return std::unexpected(Error("no output device"));
  const Result<std::string> description = device->description();
  MV_INFO(kTarget, "Using audio device", log::kv("device", description ? *description : device->name()));

  const Result<OutputConfig> config = choose_output_config(
      device->supported_configs(), [&] { return device->default_config(); }, work.captured_format);
  if (!config) return std::unexpected(config.error());

  // The callback's state outlives the stream, which is released first.
  auto state = std::make_unique<OutputCallbackState>();
  state->time_provider = work.time_provider;
  state->stream = work.stream;
  state->format_changed = work.format_changed;
  state->eq = work.eq;
  state->speaker_eq = work.speaker_eq;
  state->fade = work.fade;
  state->shared_mixer = work.shared_mixer;
  // At least one channel, so frame arithmetic in the callback never divides by zero.
  state->out_channels = std::max<std::size_t>(config->channels, 1);
  state->captured_format = work.captured_format;
  // A raw pointer in the callback is enough, since the stream, which runs the callbacks, is
  // released before `state`.
  OutputCallbackState* callback_state = state.get();

  Result<std::unique_ptr<OutputStream>> stream = host.build_output_stream(
      *device, *config,
      [callback_state](float* samples, std::size_t n, const CallbackInfo& info) {
        write_output(*callback_state, samples, n, info);
      },
      [](const char* error) { on_stream_error(error); });
  if (!stream) return std::unexpected(stream.error());
  // The period is only known once the stream exists, and the scratch must be sized before play so
  // the first callback has its buffers.
  state->reserve_scratch((*stream)->period_frames());
  if (Result<void> started = (*stream)->play(); !started) {
    stream->reset();
    return std::unexpected(started.error());
  }
  MV_INFO(kTarget, "Audio output stream started");

  control.wait_for_stop();
  stream->reset();  // the callbacks stop here
  return {};
}

// mark_ended runs whatever the outcome, including exceptions, so anyone waiting on the end or
// holding a waker is woken.
void audio_output_thread(const OutputWork& work, OutputControl& control) {
  // Whatever fails on this thread (no memory for the callback's buffers, a
  // thread the layer cannot start) ends this output only: the unwinding
  // has released the stream, and the supervisor goes on watching.
  try {
    if (Result<void> result = run_audio_output(work, control); !result) {
      MV_ERROR(kTarget, "Audio output failed", log::kv("error", result.error().message()));
    }
  } catch (const std::exception& e) {
    MV_ERROR(kTarget, "Audio output failed", log::kv("error", std::string_view(e.what())));
  } catch (...) {
    MV_ERROR(kTarget, "Audio output failed", log::kv("error", std::string_view("unknown exception")));
  }
  // The test hook runs just before the end is published.
  if (void (*hook)() = g_before_end_hook.load()) hook();
  control.mark_ended();
}

// The control is shared between the handle and the thread's lambda, so either can outlive the
// other. A thread that cannot be created is returned as an error.
Result<std::unique_ptr<AudioOutputThread>> AudioOutputThread::start(OutputWork work) {
  std::unique_ptr<AudioOutputThread> handle(new AudioOutputThread());
  handle->control_ = std::make_shared<OutputControl>();
  try {
    handle->thread_ = std::thread([work = std::move(work), control = handle->control_] {
      audio_output_thread(work, *control);
    });
  } catch (const std::system_error& e) {
    return std::unexpected(Error(e.code().message()));
  } catch (const std::exception& e) {
    return std::unexpected(Error(e.what()));
  }
  return handle;
}

void AudioOutputThread::join() {
  if (thread_.joinable()) thread_.join();
}

AudioOutputThread::~AudioOutputThread() {
  if (!thread_.joinable()) return;
  // A supervisor destroyed while waiting: its wake-up must not run any more.
  control_->clear_end_waker();
  control_->request_stop();
  // Waits at most kJoinBound for the output to end, so a stuck device cannot hang the destructor.
  if (control_->wait_ended_for(kJoinBound)) {
    thread_.join();
  } else {
    thread_.detach();  // it holds its own shares of everything it uses
  }
}

}  // namespace morvane::audio
