/*
 * Runs the client program from its command line. Logging is set up first, then the listing and
 * test-tone modes return early, the command line becomes settings, the process optionally
 * daemonizes, and a server is found over mDNS when no host was given. The engine settings, the
 * mixer name and the null-player flag then go to run_async_main, whose result is returned.
 */
#include "morvane/app/client_main.hpp"

#include "morvane/app/async_main.hpp"
#include "morvane/app/daemon.hpp"
#include "morvane/app/default_psk.hpp"
#include "morvane/app/discovery.hpp"
#include "morvane/app/logging.hpp"
#include "morvane/audio/test_tone.hpp"
#include "morvane/log.hpp"

#include <fmt/format.h>

#include <csignal>
#include <cstdio>

namespace morvane::app {

namespace {

constexpr const char* kTarget = "morvane_client";

}  // namespace

// With SIGPIPE ignored, writing to a peer that has closed makes the write fail with EPIPE instead
// of ending the process.
void ignore_sigpipe() noexcept { std::signal(SIGPIPE, SIG_IGN); }

std::string_view player_name_for_list(std::string_view player) noexcept {
  // Keeps the text before the first colon, so "name:dev:0" gives "name"; with no colon, find
  // returns npos and the whole name is kept.
  return player.substr(0, player.find(':'));
}

bool tls_options_given(const Cli& cli) noexcept {
  return cli.certificate || cli.certificate_key || cli.key_password || cli.server_certificate;
}

std::string server_text(const client::ServerOptions& server) {
  return fmt::format("{}://{}:{}", server.scheme, server.host, server.port);
}

client::ClientSettings engine_settings(const Settings& settings, const std::optional<std::string>& encryption_psk) {
  client::ClientSettings out;
  out.scheme = settings.server.scheme;
  out.host = settings.server.host;
  out.host_id = settings.host_id;
  out.client_name = std::string(CLIENT_NAME);
  out.auth = settings.server.auth;
  // Only an absent key falls back to the built-in default; a given key is used as it stands.
  out.encryption_psk = encryption_psk ? *encryption_psk : default_psk();
  out.instance = settings.instance;
  out.latency = settings.player.latency;
  out.port = settings.server.port;
  return out;
}

Result<void> client_main(int argc, const char* const* argv) {
  Cli cli = Cli::parse(argc, argv);

  if (auto logging = init_logging(cli.logsink, cli.logfilter); !logging) return logging;

  if (cli.list) {
    std::fputs(fmt::format("No device listing available for '{}'\n", player_name_for_list(cli.player)).c_str(),
               stdout);
    return {};
  }
  if (cli.test_tone) return audio::play_test_tone(cli.soundcard, stdout, stderr);

  // These are read from cli here because cli is moved into settings_from_cli below.
  const std::optional<std::string> encryption_psk = cli.encryption_psk;
  const bool null_player = cli.player == "null";
  std::string mixer = cli.mixer;
  const bool tls_given = tls_options_given(cli);
  auto settings = settings_from_cli(std::move(cli));
  if (!settings) return std::unexpected(std::move(settings.error()));
  if (tls_given) {
    MV_WARN(kTarget, "TLS is not implemented; --cert, --cert-key, --key-password and --server-cert are ignored");
  }

  if (settings->daemon) {
    // Daemonizing comes before discovery because the mDNS browser starts its own thread, and only
    // the calling thread survives a fork.
    if (auto forked = daemonize(*settings->daemon); !forked) return forked;
  }
  if (settings->server.host.empty()) {
    auto found = discover_server();
    if (!found) return std::unexpected(std::move(found.error()));
    settings->server.host = found->host;
    settings->server.port = found->port;
  }

  MV_INFO(kTarget, "morvane-client starting", log::kv("server", server_text(settings->server)),
          log::kv("instance", settings->instance));
  client::ClientSettings engine = engine_settings(*settings, encryption_psk);

  return run_async_main(std::move(engine), std::move(mixer), null_player);
}

}  // namespace morvane::app
