/*
 * Turns the parsed command-line options into Settings. The server URL is split into scheme,
 * optional Basic credentials, host and port. The player and mixer options are each split into a
 * word and a parameter at the first ':'. The sample format and mixer mode are checked, and the
 * first check that fails is returned as the error, so no partly filled Settings escapes.
 */
#include "morvane/app/settings.hpp"

#include "decimal.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <utility>

namespace morvane::app {

namespace {

// Splits at the first `sep`: (before, after), after empty without one.
std::pair<std::string, std::string> split_first(std::string_view text, char sep) {
  const std::size_t at = text.find(sep);
  // Without `sep` the whole text is the first part. Only the first `sep` splits, so "a:b:c" gives
  // ("a", "b:c").
  if (at == std::string_view::npos) return {std::string(text), {}};
  return {std::string(text.substr(0, at)), std::string(text.substr(at + 1))};
}

std::optional<MixerMode> mixer_mode(std::string_view word) {
  if (word == "software") return MixerMode::Software;
  if (word == "hardware") return MixerMode::Hardware;
  if (word == "script") return MixerMode::Script;
  // "midi" is a second spelling of the None mode.
  if (word == "none" || word == "midi") return MixerMode::None;
  return std::nullopt;
}

// Scheme, host, port and credentials of the server URL into `server`.
Result<void> parse_server_url(std::string_view url, client::ServerOptions& server) {
  // The scheme is everything before the first "://". An empty scheme fails the check below.
  const std::size_t separator = url.find("://");
  if (separator == std::string_view::npos) return std::unexpected(Error("missing scheme separator '://'"));
  const std::string_view scheme = url.substr(0, separator);
  if (scheme != "tcp" && scheme != "ws" && scheme != "wss") {
    return std::unexpected(Error(fmt::format("unsupported scheme: {} (expected tcp, ws, or wss)", scheme)));
  }
  server.scheme = std::string(scheme);
  std::string_view rest = url.substr(separator + 3);
  // The user info runs up to the first '@'. The host part is what follows it.
  if (const std::size_t at = rest.find('@'); at != std::string_view::npos) {
    const std::string_view user_info = rest.substr(0, at);
    rest = rest.substr(at + 1);
    // A user without a password gives no credentials.
    if (user_info.find(':') != std::string_view::npos) {
      // The whole "user:password" text is encoded. For example, "u:p" becomes "dTpw".
      server.auth = protocol::Auth{"Basic", base64_encode(user_info)};
    }
  }
  // The last ':' separates the port, so a bracketed IPv6 host keeps its own.
  if (const std::size_t colon = rest.rfind(':'); colon != std::string_view::npos) {
    const std::string_view port_text = rest.substr(colon + 1);
    // The range 0 to 65535 makes the uint16_t cast below lossless.
    auto port = parse_decimal(port_text, 0, 65535);
    if (!port) {
      return std::unexpected(
          Error(fmt::format("invalid port: {}", port_text), Error(std::string(decimal_error_text(port.error())))));
    }
    server.host = std::string(rest.substr(0, colon));
    server.port = static_cast<std::uint16_t>(*port);
  } else {
    server.host = std::string(rest);
    server.port = default_port(scheme);
  }
  return {};
}

}  // namespace

std::uint16_t default_port(std::string_view scheme) noexcept {
  if (scheme == "ws") return 1780;
  if (scheme == "wss") return 1788;
  return 1704;
}

std::string base64_encode(std::string_view bytes) {
  // EVP_EncodeBlock writes one block without line breaks (the BIO and
  // EVP_EncodeUpdate break lines after 64 characters), plus a NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(bytes.data()),
                                      static_cast<int>(bytes.size()));
  // This drops the NUL (8 of the 9 bytes are kept). A negative return gives an empty string.
  out.resize(written > 0 ? static_cast<std::size_t>(written) : 0);
  return out;
}

Result<Settings> settings_from_cli(Cli cli) {
  Settings settings;
  if (auto parsed = parse_server_url(cli.url.value_or("tcp://"), settings.server); !parsed) {
    return std::unexpected(std::move(parsed.error()));
  }
  settings.server.certificate = std::move(cli.certificate);
  settings.server.certificate_key = std::move(cli.certificate_key);
  settings.server.key_password = std::move(cli.key_password);
  // Given without a value: an empty path, meaning the default certificates.
  if (cli.server_certificate) settings.server.server_certificate = cli.server_certificate->value_or("");

  auto [player_name, player_parameter] = split_first(cli.player, ':');
  settings.player.player_name = std::move(player_name);
  settings.player.player_parameter = std::move(player_parameter);

  if (cli.sampleformat) {
    auto format = protocol::SampleFormat::from_str(*cli.sampleformat);
    if (!format) {
      return std::unexpected(
          Error(fmt::format("invalid sample format: {}", *cli.sampleformat), format.error().to_error()));
    }
    settings.player.resample = *format;
  }

  auto [mode_word, mixer_parameter] = split_first(cli.mixer, ':');
  const auto mode = mixer_mode(mode_word);
  // The mode word is checked before anything from the mixer option is stored.
  if (!mode) return std::unexpected(Error(fmt::format("unknown mixer mode: {}", mode_word)));
  settings.player.mixer_mode = *mode;
  settings.player.mixer_parameter = std::move(mixer_parameter);

  settings.player.pcm_device = client::PcmDevice{std::move(cli.soundcard), {}, -1};
  settings.player.latency = cli.latency;
  settings.instance = cli.instance;
  settings.logsink = std::move(cli.logsink);
  settings.logfilter = std::move(cli.logfilter);
  settings.host_id = cli.host_id.value_or("");
  if (cli.daemon) {
    // A daemon option given without a priority uses DEFAULT_DAEMON_PRIORITY.
    settings.daemon = DaemonSettings{cli.daemon->value_or(DEFAULT_DAEMON_PRIORITY), std::move(cli.user)};
  }
  return settings;
}

}  // namespace morvane::app
