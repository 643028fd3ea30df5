#include "morvane/app/service_notify.hpp"

#include <fmt/format.h>
#include <systemd/sd-daemon.h>

namespace morvane::app {

std::string playing_status_text(std::string_view codec, const protocol::SampleFormat& format) {
  return fmt::format("Playing {} ({} Hz, {} bits, {} ch)", codec, format.rate, format.bits, format.channels);
}

std::string volume_status_text(std::uint16_t volume, bool muted) {
  return fmt::format("Volume: {}%{}", volume, muted ? " (muted)" : "");
}

void notify_service(const std::string& state_line) noexcept {
  // sd_notify sends the text as one datagram, unchanged, from an unbound
  // socket, and does nothing when NOTIFY_SOCKET is unset (0 = keep it set).
  (void)::sd_notify(0, state_line.c_str());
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
