// The program's entry function and its start-up sequence, all on the main
// thread: command line, logging, the one-shot modes (list, test tone),
// settings, daemon mode, discovery, the engine's settings, then the
// runtime, blocked on async_main until the client stops.
#pragma once

#include "morvane/app/cli.hpp"
#include "morvane/app/settings.hpp"
#include "morvane/client/client.hpp"
#include "morvane/error.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace morvane::app {

// The process's first step: a write to a closed connection or pipe fails
// with EPIPE instead of ending the process. SIGINT and SIGTERM are left
// alone: they keep their default action until the signal task registers
// them (shutdown.hpp).
void ignore_sigpipe() noexcept;

// The engine's client name.
inline constexpr std::string_view CLIENT_NAME = "Morvane";

// The player name that --list shows: the --player text up to its first ':'.
std::string_view player_name_for_list(std::string_view player) noexcept;

// Whether any TLS option was given (accepted, but not implemented).
bool tls_options_given(const Cli& cli) noexcept;

// "server" field of the starting line: "scheme://host:port", no brackets.
std::string server_text(const client::ServerOptions& server);

// The engine's settings, every field set: the settings' server (after
// discovery), host id, instance and latency, the client name, and always a
// pre-shared key (the option's, or the default one).
client::ClientSettings engine_settings(const Settings& settings, const std::optional<std::string>& encryption_psk);

// The start-up sequence. Command-line errors, help and version end the
// process inside (status 2 or 0); every other failure is returned.
Result<void> client_main(int argc, const char* const* argv);

}  // namespace morvane::app
