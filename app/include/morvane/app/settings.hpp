// The application settings built from the command line.
//
// `settings_from_cli` splits and checks the server URL, turns a user and
// password in it into Basic authentication, picks the default port by
// scheme, reads the sample format, splits the player and mixer texts and
// groups the daemon options. It logs nothing; its error says which input
// was refused, with the parse error beneath it where there is one.
#pragma once

#include "morvane/app/cli.hpp"
#include "morvane/client/client.hpp"
#include "morvane/error.hpp"
#include "morvane/protocol/sample_format.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace morvane::app {

// The priority of daemon mode when --daemon has no value.
inline constexpr std::int32_t DEFAULT_DAEMON_PRIORITY = -3;

// The mode word of --mixer ("midi" is stored as None: the MIDI mixer is
// built from the raw --mixer text, not from this record).
enum class MixerMode : std::uint8_t { Software = 0, Hardware = 1, Script = 2, None = 3 };

struct PlayerSettings {
  std::string player_name;         // --player before its first ':'
  std::string player_parameter;    // --player after its first ':' (empty without one)
  client::PcmDevice pcm_device;    // name: --soundcard unchanged; no description, index -1
  std::int32_t latency = 0;        // --latency, ms
  protocol::SampleFormat resample; // --sampleformat; all 0 when not given
  MixerMode mixer_mode = MixerMode::Software;
  std::string mixer_parameter;     // --mixer after its first ':' (empty without one)
};

struct DaemonSettings {
  std::optional<std::int32_t> priority;  // always filled: the --daemon value or DEFAULT_DAEMON_PRIORITY
  std::optional<std::string> user;       // --user, "user[:group]"
};

struct Settings {
  client::ServerOptions server;          // scheme, host, port, auth and the TLS file texts
  std::string host_id;                   // --hostID, empty when not given
  std::uint32_t instance = 1;            // --instance
  PlayerSettings player;
  std::string logsink;                   // --logsink unchanged
  std::string logfilter;                 // --logfilter unchanged
  std::optional<DaemonSettings> daemon;  // present only when --daemon was given
};

// The default port of a scheme the URL accepts: tcp 1704, ws 1780, wss 1788.
std::uint16_t default_port(std::string_view scheme) noexcept;

// Standard base64 with '=' padding and no line breaks.
std::string base64_encode(std::string_view bytes);

// Builds the settings. Errors, in the order the steps run:
// "missing scheme separator '://'", "unsupported scheme: {} (expected tcp,
// ws, or wss)", "invalid port: {}" (caused by the number's parse error),
// "invalid sample format: {}" (caused by the sample-format error),
// "unknown mixer mode: {}".
Result<Settings> settings_from_cli(Cli cli);

}  // namespace morvane::app
