#include "morvane/app/cli.hpp"

#include "decimal.hpp"
#include "morvane/app/process_exit.hpp"
#include "morvane/app/version.hpp"

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include <array>
#include <map>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

namespace morvane::app {

namespace {

enum class Arity : std::uint8_t { Flag, Value, OptionalValue };

struct OptionSpec {
  std::string_view id;          // the Cli field
  char short_name;              // 0: none
  std::string_view long_name;   // written after "--"
  std::string_view value_name;  // empty for flags
  Arity arity;
  std::string_view help;
};

constexpr std::string_view URL_HELP = "Corvserver URL: `<tcp|ws|wss>://<host>[:<port>]`";

constexpr std::string_view MIXER_HELP = "Mixer mode: `software|hardware|midi|none|?[:<params>]`";
constexpr std::string_view MIXER_LONG_HELP =
    "Mixer mode: `software|hardware|midi|none|?[:<params>]`\n\n"
    "Examples: --mixer software (default, PCM amplitude scaling) --mixer hardware:Master (ALSA control, "
    "Linux only) --mixer midi:interface:ch[:cc] (MIDI CC, default CC7) --mixer none";

constexpr std::string_view ABOUT = "Morvane multiroom audio client";
constexpr std::string_view AFTER_HELP =
    "With 'url' = <tcp|ws|wss>://<corvserver host or IP or mDNS service name>[:port]\n"
    "For example: 'tcp://192.0.2.10:1704', or 'ws://corvserver.local'\n"
    "If 'url' is not configured, morvane-client defaults to 'tcp://_morvane._tcp'";

// The named options after the positional URL, in the help's order.
constexpr std::array<OptionSpec, 18> OPTIONS = {{
    {"instance", 'i', "instance", "INSTANCE", Arity::Value,
     "Instance id when running multiple instances on the same host"},
    {"host_id", 0, "hostID", "HOST_ID", Arity::Value, "Unique host id (default: MAC address)"},
    {"certificate", 0, "cert", "CERTIFICATE", Arity::Value, "Client certificate file (PEM format)"},
    {"certificate_key", 0, "cert-key", "CERTIFICATE_KEY", Arity::Value, "Client private key file (PEM format)"},
    {"key_password", 0, "key-password", "KEY_PASSWORD", Arity::Value, "Key password (for encrypted private key)"},
    {"server_certificate", 0, "server-cert", "SERVER_CERTIFICATE", Arity::OptionalValue,
     "Verify server with CA certificate (PEM format). Use without value for default certificates"},
    {"list", 'l', "list", "", Arity::Flag, "List PCM devices"},
    {"test_tone", 0, "test-tone", "", Arity::Flag, "Play a test tone and exit (verifies audio output works)"},
    {"soundcard", 's', "soundcard", "SOUNDCARD", Arity::Value, "PCM device index or name"},
    {"latency", 0, "latency", "LATENCY", Arity::Value, "Additional latency of the audio device (ms)"},
    {"sampleformat", 0, "sampleformat", "SAMPLEFORMAT", Arity::Value, "Resample to `<rate>:<bits>:<channels>`"},
    {"player", 0, "player", "PLAYER", Arity::Value,
     "Audio player backend and optional parameters: `<name>[:<params>|?]`"},
    {"mixer", 0, "mixer", "MIXER", Arity::Value, MIXER_HELP},
    {"daemon", 'd', "daemon", "DAEMON", Arity::OptionalValue, "Daemonize, optional process priority [-20..19]"},
    {"user", 0, "user", "USER", Arity::Value, "The `user[:group]` to run corvclient as when daemonized"},
    {"logsink", 0, "logsink", "LOGSINK", Arity::Value, "Log sink: null|system|stdout|stderr|file:`<path>`"},
    {"logfilter", 0, "logfilter", "LOGFILTER", Arity::Value, "Log filter: `<tag>:<level>[,<tag>:<level>]*`"},
    {"encryption_psk", 0, "encryption-psk", "ENCRYPTION_PSK", Arity::Value,
     "Pre-shared key for f32lz4e decryption (default: built-in key)"},
}};

// The help and version options that CLI11 adds itself.
constexpr std::string_view HELP_SHORT = "h";
constexpr std::string_view HELP_LONG = "help";
constexpr std::string_view VERSION_SHORT = "V";
constexpr std::string_view VERSION_LONG = "version";

const OptionSpec* find_long(std::string_view name) {
  for (const auto& o : OPTIONS) {
    if (o.long_name == name) return &o;
  }
  return nullptr;
}

const OptionSpec* find_short(char c) {
  for (const auto& o : OPTIONS) {
    if (o.short_name != 0 && o.short_name == c) return &o;
  }
  return nullptr;
}

const OptionSpec& option(std::string_view id) {
  for (const auto& o : OPTIONS) {
    if (o.id == id) return o;
  }
  std::abort();  // an id of this file's own table
}

// "--latency <LATENCY>", as errors name an option.
std::string display_name(const OptionSpec& o) {
  if (o.value_name.empty()) return fmt::format("--{}", o.long_name);
  return fmt::format("--{} <{}>", o.long_name, o.value_name);
}

// The argument list rewritten so that CLI11 can read it only one way:
// every option in its long form, values attached with '=', the positional
// arguments last after "--". The values are kept here as well: CLI11 would
// replace an empty attached value ("--logsink=") by the default it shows.
struct Prepared {
  std::vector<std::string> args;
  // Per option id: the value given, or nothing for a flag or an option
  // given without a value.
  std::map<std::string_view, std::optional<std::string>> given;
  std::optional<std::string> url;
  // The positional arguments after the URL, in the order given: the
  // command takes one, so CLI11 refuses these.
  std::vector<std::string> extra_positionals;

  [[nodiscard]] bool present(std::string_view id) const { return given.contains(id); }
  [[nodiscard]] std::optional<std::string> value(std::string_view id) const {
    const auto it = given.find(id);
    return it == given.end() ? std::nullopt : it->second;
  }
};

class Preparer {
 public:
  explicit Preparer(std::span<const std::string> args) : args_(args) {}

  std::expected<Prepared, std::string> run() {
    std::vector<std::string> positionals;
    for (i_ = 1; i_ < args_.size(); ++i_) {
      const std::string& arg = args_[i_];
      if (arg == "--") {
        for (++i_; i_ < args_.size(); ++i_) positionals.push_back(args_[i_]);
        break;
      }
      std::optional<std::string> error;
      if (arg.starts_with("--")) {
        error = long_option(std::string_view(arg).substr(2));
      } else if (arg.size() > 1 && arg[0] == '-') {
        error = short_cluster(std::string_view(arg).substr(1));
      } else {
        positionals.push_back(arg);
      }
      if (error) return std::unexpected(std::move(*error));
    }
    if (!positionals.empty()) {
      out_.url = positionals.front();
      out_.extra_positionals.assign(positionals.begin() + 1, positionals.end());
      out_.args.emplace_back("--");
      for (auto& p : positionals) out_.args.push_back(std::move(p));
    }
    return std::move(out_);
  }

 private:
  // "--name" or "--name=value".
  std::optional<std::string> long_option(std::string_view body) {
    const std::size_t eq = body.find('=');
    const std::string_view name = body.substr(0, eq);
    std::optional<std::string_view> attached;
    if (eq != std::string_view::npos) attached = body.substr(eq + 1);
    if (name == HELP_LONG || name == VERSION_LONG) {
      if (attached) return fmt::format("unexpected value '{}' for '--{}' found; no more were expected", *attached, name);
      out_.args.push_back(fmt::format("--{}", name));
      return std::nullopt;
    }
    const OptionSpec* o = find_long(name);
    if (o == nullptr) return fmt::format("unexpected argument '--{}' found", body);
    return take(*o, attached);
  }

  // "-abc": flags, then at most one option whose value is the rest of the
  // cluster (after an optional '='), or the next argument.
  std::optional<std::string> short_cluster(std::string_view body) {
    for (std::size_t k = 0; k < body.size(); ++k) {
      const char c = body[k];
      if (std::string_view(&c, 1) == HELP_SHORT || std::string_view(&c, 1) == VERSION_SHORT) {
        out_.args.push_back(fmt::format("-{}", c));
        continue;
      }
      const OptionSpec* o = find_short(c);
      if (o == nullptr) return fmt::format("unexpected argument '-{}' found", c);
      if (o->arity == Arity::Flag) {
        if (auto error = take(*o, std::nullopt)) return error;
        continue;
      }
      std::string_view rest = body.substr(k + 1);
      if (rest.starts_with('=')) rest.remove_prefix(1);
      if (rest.empty() && !body.substr(k + 1).starts_with('=')) return take(*o, std::nullopt);
      return take(*o, rest);
    }
    return std::nullopt;
  }

  // One option with its attached value, if any; a value-taking option
  // without one takes the next argument unless that begins with '-'.
  std::optional<std::string> take(const OptionSpec& o, std::optional<std::string_view> attached) {
    if (out_.present(o.id)) return fmt::format("the argument '{}' cannot be used multiple times", display_name(o));
    if (o.arity == Arity::Flag) {
      if (attached) {
        return fmt::format("unexpected value '{}' for '--{}' found; no more were expected", *attached, o.long_name);
      }
      out_.args.push_back(fmt::format("--{}", o.long_name));
      out_.given.emplace(o.id, std::nullopt);
      return std::nullopt;
    }
    if (!attached && next_is_value()) attached = args_[++i_];
    if (attached) {
      out_.args.push_back(fmt::format("--{}={}", o.long_name, *attached));
      out_.given.emplace(o.id, std::string(*attached));
      return std::nullopt;
    }
    if (o.arity == Arity::Value) {
      if (i_ + 1 < args_.size()) {
        return fmt::format(
            "a value is required for '{}' but none was supplied (a value that begins with '-' is written "
            "'--{}=<{}>')",
            display_name(o), o.long_name, o.value_name);
      }
      return fmt::format("a value is required for '{}' but none was supplied", display_name(o));
    }
    out_.args.push_back(fmt::format("--{}", o.long_name));
    out_.given.emplace(o.id, std::nullopt);
    return std::nullopt;
  }

  [[nodiscard]] bool next_is_value() const {
    return i_ + 1 < args_.size() && !args_[i_ + 1].starts_with('-');
  }

  std::span<const std::string> args_;
  std::size_t i_ = 1;
  Prepared out_;
};

std::string error_text(std::string_view what) {
  return fmt::format("error: {}\n\nUsage: morvane-client [OPTIONS] [url]\n\nFor more information, try '--help'.\n",
                     what);
}

CliExit failure(std::string_view what) { return CliExit{2, {}, error_text(what)}; }

// CLI11's refusal of arguments left over, naming only what the user gave:
// CLI11 itself would list the "--" that the preparing pass put before the
// positional arguments, and list everything backwards.
std::string unexpected_arguments_text(const std::vector<std::string>& extra) {
  return fmt::format("{}: {}",
                     extra.size() > 1 ? "The following arguments were not expected"
                                      : "The following argument was not expected",
                     fmt::join(extra, " "));
}

// The command with the options defined; holds the option handles so the
// values can be taken out by id after a parse.
class Command {
 public:
  Command() : app_(std::string(ABOUT), "morvane-client") {
    app_.add_option("url")->description(std::string(URL_HELP))->type_name("URL");
    for (const auto& o : OPTIONS) {
      std::string names = o.short_name != 0 ? fmt::format("-{},--{}", o.short_name, o.long_name)
                                            : fmt::format("--{}", o.long_name);
      CLI::Option* opt = nullptr;
      if (o.arity == Arity::Flag) {
        opt = app_.add_flag(names)->description(std::string(o.help));
      } else {
        opt = app_.add_option(names)->description(std::string(o.help))->type_name(std::string(o.value_name));
        // The preparing pass has already made sure a value is attached; 0
        // or 1 lets CLI11 keep an empty one ("--logsink=") instead of
        // calling it missing.
        opt->expected(0, 1);
      }
      options_.push_back(opt);
    }
    default_text("instance", default_instance_text());
    default_text("soundcard", "default");
    default_text("latency", default_latency_text());
    default_text("mixer", "software");
    default_text("logsink", "stdout");
    default_text("logfilter", "*:info");
    app_.set_help_flag(fmt::format("-{}", HELP_SHORT), "Print help (see more with '--help')");
    app_.set_help_all_flag(fmt::format("--{}", HELP_LONG), "Print help (see a summary with '-h')");
    app_.set_version_flag(fmt::format("-{},--{}", VERSION_SHORT, VERSION_LONG),
                          fmt::format("morvane-client {}", version()), "Print version");
    app_.footer(std::string(AFTER_HELP));
  }

  // Parses a prepared list; CLI11 reads it from the back.
  void parse(std::vector<std::string> args) {
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    app_.parse(reversed);
  }

  std::string help(bool long_help) {
    get("mixer")->description(std::string(long_help ? MIXER_LONG_HELP : MIXER_HELP));
    return app_.help();
  }

  [[nodiscard]] CLI::Option* get(std::string_view id) const {
    for (std::size_t k = 0; k < OPTIONS.size(); ++k) {
      if (OPTIONS[k].id == id) return options_[k];
    }
    std::abort();  // an id of this file's own table
  }

 private:
  void default_text(std::string_view id, const std::string& text) { get(id)->default_str(text); }

  CLI::App app_;
  std::vector<CLI::Option*> options_;
};

template <class T>
std::expected<T, CliExit> number(std::string_view id, const std::string& text) {
  auto value = parse_decimal_as<T>(text);
  if (!value) {
    return std::unexpected(failure(
        fmt::format("invalid value '{}' for '{}': {}", text, display_name(option(id)), decimal_error_text(value.error()))));
  }
  return *value;
}

std::expected<Cli, CliExit> take_values(const Prepared& given) {
  Cli cli;
  cli.url = given.url;
  auto instance = number<std::uint32_t>("instance", given.value("instance").value_or(default_instance_text()));
  if (!instance) return std::unexpected(std::move(instance.error()));
  cli.instance = *instance;
  cli.host_id = given.value("host_id");
  cli.certificate = given.value("certificate");
  cli.certificate_key = given.value("certificate_key");
  cli.key_password = given.value("key_password");
  if (given.present("server_certificate")) cli.server_certificate = given.value("server_certificate");
  cli.list = given.present("list");
  cli.test_tone = given.present("test_tone");
  cli.soundcard = given.value("soundcard").value_or("default");
  auto latency = number<std::int32_t>("latency", given.value("latency").value_or(default_latency_text()));
  if (!latency) return std::unexpected(std::move(latency.error()));
  cli.latency = *latency;
  cli.sampleformat = given.value("sampleformat");
  cli.player = given.value("player").value_or("");
  cli.mixer = given.value("mixer").value_or("software");
  if (given.present("daemon")) {
    cli.daemon.emplace();
    if (auto text = given.value("daemon")) {
      auto priority = number<std::int32_t>("daemon", *text);
      if (!priority) return std::unexpected(std::move(priority.error()));
      *cli.daemon = *priority;
    }
  }
  cli.user = given.value("user");
  cli.logsink = given.value("logsink").value_or("stdout");
  cli.logfilter = given.value("logfilter").value_or("*:info");
  cli.encryption_psk = given.value("encryption_psk");
  return cli;
}

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) return;  // a closed stream: nothing more can be told
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

const std::string& default_instance_text() {
  static const std::string text = fmt::format("{}", 1);
  return text;
}

const std::string& default_latency_text() {
  static const std::string text = fmt::format("{}", 0);
  return text;
}

std::expected<Cli, CliExit> parse_cli(std::span<const std::string> args) {
  try {
    auto prepared = Preparer(args).run();
    Command command;
    try {
      // A fault found while preparing ends the parse, also when a help
      // request follows it.
      if (!prepared) return std::unexpected(failure(prepared.error()));
      command.parse(prepared->args);
    } catch (const CLI::CallForHelp&) {
      return std::unexpected(CliExit{0, command.help(false), {}});
    } catch (const CLI::CallForAllHelp&) {
      return std::unexpected(CliExit{0, command.help(true), {}});
    } catch (const CLI::CallForVersion& e) {
      return std::unexpected(CliExit{0, fmt::format("{}\n", e.what()), {}});
    } catch (const CLI::ExtrasError& e) {
      // Only positional arguments can be left over: every option was
      // matched against the table while preparing.
      if (prepared->extra_positionals.empty()) return std::unexpected(failure(e.what()));
      return std::unexpected(failure(unexpected_arguments_text(prepared->extra_positionals)));
    } catch (const CLI::ParseError& e) {
      return std::unexpected(failure(e.what()));
    }
    return take_values(*prepared);
  } catch (const std::exception& e) {
    // Out of memory, or a CLI11 definition fault: still a command-line end.
    return std::unexpected(failure(e.what()));
  }
}

Cli Cli::parse(int argc, const char* const* argv) {
  std::vector<std::string> args;
  args.reserve(static_cast<std::size_t>(argc > 0 ? argc : 0));
  for (int k = 0; k < argc; ++k) args.emplace_back(argv[k]);
  if (args.empty()) args.emplace_back("morvane-client");
  auto parsed = parse_cli(args);
  if (parsed) return std::move(*parsed);
  write_all(STDOUT_FILENO, parsed.error().out);
  write_all(STDERR_FILENO, parsed.error().err);
  // Ends like every other exit path: the log and stdio flushed, then _exit,
  // so no static destructor or exit handler runs.
  exit_process(parsed.error().status);
}

}  // namespace morvane::app
