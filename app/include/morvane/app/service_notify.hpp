// Notices to the service manager (systemd's notify protocol).
//
// Each notice is one datagram holding one state line and its line feed,
// sent to the socket that NOTIFY_SOCKET names: a filesystem path, or with
// a leading '@' a name in the abstract namespace. Without NOTIFY_SOCKET
// nothing is created or sent; every failure (a malformed or too long name,
// no such socket, a refused or short send) is ignored without a log line.
// NOTIFY_SOCKET stays in the environment.
//
// A notice never waits: it is sent without blocking, and one that the
// manager's socket cannot take at once (its queue is full because nobody
// reads it) is dropped. So a stalled service manager never holds up the
// client-event loop that sends the notices.
//
// The client sends three kinds of state: a status text on every stream
// start and volume change, and readiness after every completed time
// synchronisation.
#pragma once

#include "morvane/protocol/sample_format.hpp"

#include <sys/socket.h>
#include <sys/un.h>

#include <cstdint>
#include <optional>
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

// The socket address a NOTIFY_SOCKET value names, with the length to pass
// to sendto. "/path": that filesystem socket (its terminating NUL counted,
// so at most 107 bytes). "@name": the abstract name, sun_path[0] = '\0'
// and the name's bytes after it (at most 107 of them, no terminator).
// Nothing for anything else: empty, relative, a lone "/" or "@", too long.
struct NotifyAddress {
  sockaddr_un address{};
  socklen_t length = 0;
};
std::optional<NotifyAddress> notify_socket_address(std::string_view value) noexcept;

}  // namespace morvane::app
