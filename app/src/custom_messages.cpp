// The custom messages of the server, as the client-event loop handles them.
#include "morvane/app/client_events.hpp"

#include "morvane/log.hpp"
#include "morvane/protocol/custom.hpp"
#include "morvane/protocol/protocol_error.hpp"

#include <mutex>
#include <span>
#include <string_view>

namespace morvane::app {

namespace {

constexpr const char* kTarget = "morvane_client";

}  // namespace

asio::awaitable<void> ClientEventHandler::on_custom_message(const client::ClientEvent::CustomMessage& message) {
  // Kinds not listed here fall to the default and are ignored without a log line.
  switch (message.kind) {
    case protocol::CUSTOM_EQ_CONFIG:
      on_eq_config(message.payload, false);
      break;
    case protocol::CUSTOM_SPEAKER_EQ:
      on_eq_config(message.payload, true);
      break;
    case protocol::CUSTOM_FADE_OUT:
      on_fade_out(message.payload);
      break;
    case protocol::CUSTOM_TRACK_METADATA:
      co_await on_track_metadata(message.payload);
      break;
    case protocol::CUSTOM_COVER_ART:
      co_await on_cover_art(message.payload);
      break;
    default:
      break;  // 9, 13 (ours to send, not to receive), 16 and above
  }
}

// An undecodable payload is logged and dropped, leaving both the equaliser and its saved
// configuration as they were.
void ClientEventHandler::on_eq_config(const std::vector<std::uint8_t>& payload, bool speaker) {
  auto config = protocol::EqConfig::deserialize(payload);
  if (!config) {
    if (speaker) {
      MV_WARN(kTarget, "Invalid speaker EQ payload", log::kv("error", config.error().message()));
    } else {
      MV_WARN(kTarget, "Invalid EQ config payload", log::kv("error", config.error().message()));
    }
    return;
  }
  const std::size_t bands = config->bands.size();
  if (speaker) {
    MV_INFO(kTarget, "Speaker correction received", log::kv("enabled", config->enabled), log::kv("bands", bands));
  } else {
    MV_INFO(kTarget, "EQ config received", log::kv("enabled", config->enabled), log::kv("bands", bands));
  }
  // speaker selects the speaker-correction bank and its saved slot; otherwise the main EQ bank is
  // used.
  auto& bank = speaker ? *handles_.speaker_eq : *handles_.eq;
  {
    std::lock_guard lock(bank.mutex);
    audio::update_equalizer(bank.value, *config);
  }
  (speaker ? saved_speaker_eq_ : saved_eq_) = std::move(*config);
}

void ClientEventHandler::on_fade_out(const std::vector<std::uint8_t>& payload) {
  const std::uint16_t duration_ms = protocol::fade_out_ms(payload);
  MV_INFO(kTarget, "Fade-out triggered", log::kv("duration_ms", duration_ms));
  // This is the rate stored by the last StreamStarted, and the fade length is converted into
  // frames at that rate.
  const std::uint32_t rate = handles_.current_sample_rate->load(std::memory_order_relaxed);
  audio::arm_fade_out(*handles_.fade, audio::fade_frames(duration_ms, rate));
}

asio::awaitable<void> ClientEventHandler::on_track_metadata(const std::vector<std::uint8_t>& payload) {
  auto metadata = protocol::TrackMetadata::deserialize(payload);
  if (!metadata) co_return;  // dropped without a word: the MPRIS state keeps its values
  MV_DEBUG(kTarget, "Metadata received", log::kv("title", metadata->title), log::kv("artist", metadata->artist));
  // Without an MPRIS state, the metadata is only logged at debug level.
  if (handles_.mpris) co_await handles_.mpris->apply_metadata(*metadata);
}

asio::awaitable<void> ClientEventHandler::on_cover_art(const std::vector<std::uint8_t>& payload) {
  // A failed write leaves the previous cover committed and the MPRIS art path untouched.
  auto path = covers_.write(payload);
  if (!path) {
    MV_WARN(kTarget, "Failed to write cover art", log::kv("error", path.error().message()));
    co_return;
  }
  MV_DEBUG(kTarget, "Cover art saved", log::kv("path", path->native()), log::kv("bytes", payload.size()));
  if (handles_.mpris) {
    const std::string& native = path->native();
    // The path's bytes become text through a lossy UTF-8 conversion because the MPRIS setter takes
    // a string.
    std::string text = protocol::utf8_lossy(
        std::span(reinterpret_cast<const std::uint8_t*>(native.data()), native.size()));
    co_await handles_.mpris->set_art_path(std::move(text));
  }
  // Only now does nothing point at the previous file any more.
  covers_.commit(*path);
}

}  // namespace morvane::app
