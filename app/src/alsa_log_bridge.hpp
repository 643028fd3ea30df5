// alsa-lib prints its own errors on standard error ("ALSA lib pcm.c:…"),
// dozens of lines for one mixer or device that cannot be opened, whatever
// the log sink. The bridge routes them into the log instead: each becomes a
// DEBUG event with the target `alsa`.
#pragma once

#include <cstddef>

namespace morvane::app {

// The log target of alsa-lib's lines (`--logfilter alsa:debug` shows them).
inline constexpr const char* ALSA_LOG_TARGET = "alsa";

// Installs the bridge as alsa-lib's error handler, for the whole process.
// Called by init_logging once the logger is installed.
void install_alsa_log_bridge() noexcept;

// The text of one alsa-lib line: "<file>:<line>:(<function>) <message>",
// then ": " and snd_strerror(err) when err is not 0. Written into `out`
// (always NUL-terminated, cut to fit); gives the length written.
std::size_t format_alsa_line(char* out, std::size_t size, const char* file, int line, const char* function, int err,
                             const char* message) noexcept;

}  // namespace morvane::app
