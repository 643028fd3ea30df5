// Notices to the service manager (systemd's notify protocol).
//
// Each notice is one datagram holding one state line and its line feed,
// sent to the socket that NOTIFY_SOCKET names. Without NOTIFY_SOCKET
// nothing happens; every failure (no such socket, a refused or short send)
// is ignored without a log line. NOTIFY_SOCKET stays in the environment.
// The client sends three kinds of state: a status text on every stream
// start and volume change, and readiness after every completed time
// synchronisation.
#pragma once

#include "morvane/protocol/sample_format.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace morvane::app {

// "Playing flac (48000 Hz, 32 bits, 2 ch)".
std::string playing_status_text(std::string_view codec, const protocol::SampleFormat& format);

// "Volume: 40%" or "Volume: 40% (muted)".
std::string volume_status_text(std::uint16_t volume, bool muted);

// Sends "STATUS=<text>\n".
void notify_status(std::string_view text) noexcept;

// Sends "READY=1\n".
void notify_ready() noexcept;

// Sends one state line as given (it carries its own line feed).
void notify_service(const std::string& state_line) noexcept;

}  // namespace morvane::app
