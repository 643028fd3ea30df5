/*
 * Turns the client engine's events into effects on the mixer, the two equalisers, the shared
 * sample rate, the fade state and the optional MPRIS state, along with log lines and service
 * notifications. handle_client_events owns one ClientEventHandler built from the shared handles
 * and feeds it events until the receiver yields nothing. The handler keeps the last valid
 * configuration for each equaliser, so when a new stream format resets an equaliser, the saved
 * settings are applied again. A throw from any handling is logged with the event's kind, and the
 * loop goes on.
 */
#include "morvane/app/client_events.hpp"

#include "exception_text.hpp"
#include "morvane/app/service_notify.hpp"
#include "morvane/client/channel_asio.hpp"
#include "morvane/log.hpp"

#include <algorithm>
#include <mutex>
#include <type_traits>
#include <variant>

namespace morvane::app {

namespace {

constexpr const char* kTarget = "morvane_client";

// Restarts one equaliser for a new stream format: no filters, the format's
// channels and rate, disabled; then the saved configuration, if any.
void retarget_equalizer(client::Guarded<audio::Equalizer>& eq, const protocol::SampleFormat& format,
                        const std::optional<protocol::EqConfig>& saved) {
  // The lock covers both the reset and the reapplied configuration, so any other holder of this
  // mutex sees the old state or the restored one, never the bare bank between them.
  std::lock_guard lock(eq.mutex);
  eq.value.retarget(format.channels, static_cast<float>(format.rate));
  if (saved) audio::update_equalizer(eq.value, *saved);
}

// What the failure line says of the event being handled.
struct EventKind {
  std::string_view name;
  // Only CustomMessage fills this, so the failure log can tell which custom message kind threw.
  std::optional<std::uint16_t> custom_kind;  // for custom messages
};

EventKind event_kind(const client::ClientEvent& event) noexcept {
  using E = client::ClientEvent;
  return std::visit(
      [](const auto& value) -> EventKind {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, E::Connected>) return {"Connected", {}};
        if constexpr (std::is_same_v<T, E::Disconnected>) return {"Disconnected", {}};
        if constexpr (std::is_same_v<T, E::StreamStarted>) return {"StreamStarted", {}};
        if constexpr (std::is_same_v<T, E::SettingsReceived>) return {"SettingsReceived", {}};
        if constexpr (std::is_same_v<T, E::VolumeChanged>) return {"VolumeChanged", {}};
        if constexpr (std::is_same_v<T, E::TimeSyncComplete>) return {"TimeSyncComplete", {}};
        if constexpr (std::is_same_v<T, E::CustomMessage>) return {"CustomMessage", value.kind};
        // Reached for any alternative not named above, so every event still yields a log name.
        return {"unknown", {}};
      },
      event.value);
}

// An event whose handling threw: the loop logs it and goes on with the next.
void report_event_failure(const EventKind& kind, const std::exception_ptr& error) noexcept {
  const std::string text = exception_text(error);
  if (kind.custom_kind) {
    MV_ERROR(kTarget, "Event handling failed", log::kv("event", kind.name), log::kv("kind", *kind.custom_kind),
             log::kv("error", text));
  } else {
    MV_ERROR(kTarget, "Event handling failed", log::kv("event", kind.name), log::kv("error", text));
  }
}

}  // namespace

std::uint8_t mixer_percent(std::uint16_t volume) noexcept {
  // Caps the 16-bit volume at 255 so the narrowing cast cannot wrap: 80 stays 80, and 300 becomes
  // 255.
  return static_cast<std::uint8_t>(std::min<std::uint16_t>(volume, 255));
}

ClientEventHandler::ClientEventHandler(ClientEventHandles handles) : handles_(std::move(handles)) {}

asio::awaitable<void> ClientEventHandler::handle(client::ClientEvent event) {
  using E = client::ClientEvent;
  if (auto* connected = std::get_if<E::Connected>(&event.value)) {
    MV_INFO(kTarget, "Connected", log::kv("host", connected->host), log::kv("port", connected->port));
  } else if (auto* started = std::get_if<E::StreamStarted>(&event.value)) {
    on_stream_started(*started);
  } else if (auto* changed = std::get_if<E::VolumeChanged>(&event.value)) {
    co_await on_volume_changed(*changed);
  } else if (auto* synced = std::get_if<E::TimeSyncComplete>(&event.value)) {
    MV_INFO(kTarget, "Time sync complete", log::kv("diff_ms", synced->diff_ms));
    // notify_ready runs on every completed time sync, not only the first.
    notify_ready();
  } else if (auto* custom = std::get_if<E::CustomMessage>(&event.value)) {
    co_await on_custom_message(*custom);
  }
  // Disconnected and SettingsReceived: nothing.
}

void ClientEventHandler::on_stream_started(const client::ClientEvent::StreamStarted& started) {
  const std::string format = started.format.to_string();
  MV_INFO(kTarget, "Stream started", log::kv("codec", started.codec), log::kv("format", format));
  notify_status(playing_status_text(started.codec, started.format));
  // Stored for on_fade_out, which reads it to turn a fade length in milliseconds into a frame
  // count.
  handles_.current_sample_rate->store(started.format.rate, std::memory_order_relaxed);
  // Each bank is retargeted with its own saved configuration; until an EQ message has arrived, the
  // saved value is empty and the bank is left in its reset state.
  retarget_equalizer(*handles_.eq, started.format, saved_eq_);
  retarget_equalizer(*handles_.speaker_eq, started.format, saved_speaker_eq_);
}

asio::awaitable<void> ClientEventHandler::on_volume_changed(const client::ClientEvent::VolumeChanged& changed) {
  MV_INFO(kTarget, "Volume changed", log::kv("volume", changed.volume), log::kv("muted", changed.muted));
  // The mixer gets the capped value, while MPRIS and the status text receive the raw 16-bit
  // volume.
  handles_.mixer->set_volume(mixer_percent(changed.volume), changed.muted);
  if (handles_.mpris) co_await handles_.mpris->set_server_volume(changed.volume, changed.muted);
  notify_status(volume_status_text(changed.volume, changed.muted));
}

asio::awaitable<void> handle_client_events(std::shared_ptr<MprisUpdates> mpris_state,
                                           client::Receiver<client::ClientEvent> events,
                                           std::shared_ptr<audio::Mixer> shared_mixer,
                                           SharedSampleRate current_sample_rate, SharedEqualizer eq,
                                           SharedEqualizer speaker_eq, std::shared_ptr<audio::FadeState> fade) {
  ClientEventHandler handler(ClientEventHandles{std::move(mpris_state), std::move(shared_mixer),
                                                std::move(current_sample_rate), std::move(eq),
                                                std::move(speaker_eq), std::move(fade)});
  for (;;) {
    // An empty optional means the receiver is finished, and that ends the coroutine.
    std::optional<client::ClientEvent> event = co_await client::async_receive(events);
    if (!event) co_return;
    // Nothing an event holds may end the loop: a handling that throws (no
    // memory, a failing library call) is logged, and what it changed
    // before the throw stays as it is (every lock it held is released).
    const EventKind kind = event_kind(*event);
    std::exception_ptr failure;
    try {
      // Each handling is awaited to its end before the next receive, so events take effect one at
      // a time in arrival order.
      co_await handler.handle(std::move(*event));
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) report_event_failure(kind, failure);
  }
}

}  // namespace morvane::app
