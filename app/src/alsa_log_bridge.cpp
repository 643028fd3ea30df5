#include "alsa_log_bridge.hpp"

#include "morvane/log.hpp"

#include <alsa/asoundlib.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <string_view>

namespace morvane::app {

namespace {

// Appends printf-style text at out[used], keeping the NUL; gives the new length.
std::size_t append(char* out, std::size_t size, std::size_t used, const char* format, ...) noexcept
    __attribute__((format(printf, 4, 5)));

std::size_t append(char* out, std::size_t size, std::size_t used, const char* format, ...) noexcept {
  if (used + 1 >= size) return used;
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(out + used, size - used, format, args);
  va_end(args);
  if (n < 0) return used;
  return std::min(used + static_cast<std::size_t>(n), size - 1);
}

// alsa-lib's handler type: variadic, and called from whichever thread met
// the error (the audio stream thread, the mixer's), several at once. The
// text is built on the stack and only when the event would pass the
// filter, which is asked as the logging macros ask it: the atomic level
// first, then this call site's cached answer. No lock is taken for that
// (on the stream thread none at all, whatever the filter), where asking
// the filter itself would take the log's mutex.
void alsa_error_handler(const char* file, int line, const char* function, int err, const char* format, ...) {
  if (!log::detail::level_enabled(log::Level::Debug)) return;
  static const log::detail::Callsite site{ALSA_LOG_TARGET, log::Level::Debug};
  if (!site.enabled()) return;
  char message[512];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(message, sizeof message, format != nullptr ? format : "", args);
  va_end(args);
  if (n < 0) message[0] = '\0';
  char text[768];
  const std::size_t length = format_alsa_line(text, sizeof text, file, line, function, err, message);
  log::detail::emit(site, "{}", std::string_view(text, length));
}

}  // namespace

std::size_t format_alsa_line(char* out, std::size_t size, const char* file, int line, const char* function, int err,
                             const char* message) noexcept {
  if (size == 0) return 0;
  out[0] = '\0';
  std::size_t used = append(out, size, 0, "%s:%d:(%s) %s", file != nullptr ? file : "?", line,
                            function != nullptr ? function : "?", message != nullptr ? message : "");
  if (err != 0) used = append(out, size, used, ": %s", snd_strerror(err));
  return used;
}

void install_alsa_log_bridge() noexcept { snd_lib_error_set_handler(&alsa_error_handler); }

}  // namespace morvane::app
