#include "morvane/app/service_notify.hpp"

#include <fmt/format.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace morvane::app {

std::string playing_status_text(std::string_view codec, const protocol::SampleFormat& format) {
  return fmt::format("Playing {} ({} Hz, {} bits, {} ch)", codec, format.rate, format.bits, format.channels);
}

std::string volume_status_text(std::uint16_t volume, bool muted) {
  return fmt::format("Volume: {}%{}", volume, muted ? " (muted)" : "");
}

std::optional<NotifyAddress> notify_socket_address(std::string_view value) noexcept {
  if (value.size() < 2 || (value[0] != '/' && value[0] != '@')) return std::nullopt;
  NotifyAddress out;
  out.address.sun_family = AF_UNIX;
  constexpr std::size_t room = sizeof out.address.sun_path;
  if (value[0] == '@') {
    // Abstract namespace: a leading NUL, then the name's bytes; the
    // address length, not a terminator, says where the name ends.
    if (value.size() > room) return std::nullopt;
    out.address.sun_path[0] = '\0';
    std::memcpy(out.address.sun_path + 1, value.data() + 1, value.size() - 1);
    out.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + value.size());
  } else {
    // A filesystem path, NUL-terminated within sun_path. A NUL inside the
    // value would name another file: refused.
    if (value.size() >= room || value.find('\0') != std::string_view::npos) return std::nullopt;
    std::memcpy(out.address.sun_path, value.data(), value.size());
    out.address.sun_path[value.size()] = '\0';
    out.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + value.size() + 1);
  }
  return out;
}

void notify_service(const std::string& state_line) noexcept {
  const char* value = std::getenv("NOTIFY_SOCKET");
  if (value == nullptr) return;
  const std::optional<NotifyAddress> to = notify_socket_address(value);
  if (!to) return;
  // An unbound datagram socket for this one notice. MSG_DONTWAIT: when the
  // manager's queue is full the send fails at once (EAGAIN) instead of
  // waiting for a reader, and the notice is dropped like any failed send.
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  (void)::sendto(fd, state_line.data(), state_line.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&to->address), to->length);
  (void)::close(fd);
}

void notify_status(std::string_view text) noexcept {
  try {
    notify_service(fmt::format("STATUS={}\n", text));
  } catch (...) {
    // Out of memory for a status line: the notice is dropped like a failed send.
  }
}

void notify_ready() noexcept {
  try {
    notify_service("READY=1\n");
  } catch (...) {
  }
}

}  // namespace morvane::app
