// The client-event loop: how the application reacts to what the engine
// reports.
//
// handle_client_events takes the engine's events one by one, in arrival
// order, and turns each into its effects: log lines, service-manager
// notices, the volume mixer, the two equalisers, the fade, the MPRIS state
// and cover-art files. It is the only place where the server's custom
// messages (equaliser, speaker correction, fade-out, metadata, cover art)
// take effect. An event is handled completely, including any wait for the
// MPRIS state's lock, before the next one is taken; nothing in an event
// can end the loop, only the closing of the event channel does.
//
// Threads: the loop runs as one task of the main runtime. It waits for the
// equaliser mutexes (the audio callback only tries them) and holds one at a
// time, never together with the MPRIS lock.
#pragma once

#include "morvane/app/cover_art.hpp"
#include "morvane/audio/eq.hpp"
#include "morvane/audio/fade.hpp"
#include "morvane/audio/mixer.hpp"
#include "morvane/client/client.hpp"
#include "morvane/protocol/eq_config.hpp"
#include "morvane/protocol/track_metadata.hpp"

#include <asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace morvane::app {

using SharedEqualizer = std::shared_ptr<client::Guarded<audio::Equalizer>>;
using SharedSampleRate = std::shared_ptr<std::atomic<std::uint32_t>>;

// Where the loop's updates enter the MPRIS state. Each call waits for the
// state's lock without blocking the thread, changes the state, releases the
// lock and has the bus signal the properties whose values changed.
class MprisUpdates {
 public:
  virtual ~MprisUpdates() = default;
  // A server volume: volume (all 16 bits) and muted; the saved volume too
  // when not muted.
  virtual asio::awaitable<void> set_server_volume(std::uint16_t volume, bool muted) = 0;
  // A track record, through update_from_metadata.
  virtual asio::awaitable<void> apply_metadata(const protocol::TrackMetadata& metadata) = 0;
  // The path of the current cover-art file.
  virtual asio::awaitable<void> set_art_path(std::string path) = 0;
};

// The shared handles the loop works on.
struct ClientEventHandles {
  std::shared_ptr<MprisUpdates> mpris;              // absent when MPRIS did not start
  std::shared_ptr<audio::Mixer> mixer;              // the server's volume goes here
  SharedSampleRate current_sample_rate;             // Hz of the current stream; 48000 before the first
  SharedEqualizer eq;                               // main equaliser
  SharedEqualizer speaker_eq;                       // speaker correction
  std::shared_ptr<audio::FadeState> fade;           // fade-out requests
};

// The mixer percent for a server volume: volumes above 255 are taken as
// 255 (the server's volume is 16 bits wide, the mixer's 8).
std::uint8_t mixer_percent(std::uint16_t volume) noexcept;

// One event at a time, with the state the loop keeps between events.
class ClientEventHandler {
 public:
  explicit ClientEventHandler(ClientEventHandles handles);

  asio::awaitable<void> handle(client::ClientEvent event);

  // The last valid configurations (kept across stream starts).
  [[nodiscard]] const std::optional<protocol::EqConfig>& saved_eq_config() const noexcept { return saved_eq_; }
  [[nodiscard]] const std::optional<protocol::EqConfig>& saved_speaker_eq_config() const noexcept {
    return saved_speaker_eq_;
  }
  [[nodiscard]] const CoverArtFiles& cover_files() const noexcept { return covers_; }

 private:
  void on_stream_started(const client::ClientEvent::StreamStarted& started);
  asio::awaitable<void> on_volume_changed(const client::ClientEvent::VolumeChanged& changed);
  asio::awaitable<void> on_custom_message(const client::ClientEvent::CustomMessage& message);
  // Custom kinds (custom_messages.cpp).
  void on_eq_config(const std::vector<std::uint8_t>& payload, bool speaker);
  void on_fade_out(const std::vector<std::uint8_t>& payload);
  asio::awaitable<void> on_track_metadata(const std::vector<std::uint8_t>& payload);
  asio::awaitable<void> on_cover_art(const std::vector<std::uint8_t>& payload);

  ClientEventHandles handles_;
  std::optional<protocol::EqConfig> saved_eq_;
  std::optional<protocol::EqConfig> saved_speaker_eq_;
  CoverArtFiles covers_;
};

// The loop: handles every event until the channel is closed and drained,
// then ends without a log line.
asio::awaitable<void> handle_client_events(std::shared_ptr<MprisUpdates> mpris_state,
                                           client::Receiver<client::ClientEvent> events,
                                           std::shared_ptr<audio::Mixer> shared_mixer,
                                           SharedSampleRate current_sample_rate, SharedEqualizer eq,
                                           SharedEqualizer speaker_eq, std::shared_ptr<audio::FadeState> fade);

}  // namespace morvane::app
