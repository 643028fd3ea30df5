// The command line: the 19 options, their help texts, and how the parsed
// values are taken out.
//
// `parse_cli` works on an argument list (the first item is the program
// path) and either gives the parsed `Cli` or a `CliExit`: the exit status
// and the text for standard output (help, version) or standard error (every
// command-line error). `Cli::parse` is the program's door: it writes that
// text and ends the process.
//
// CLI11 matches the options and renders help and errors. Before it, one pass
// over the arguments does what CLI11 would do differently: a separate
// argument that begins with '-' is never taken as a value ("--latency -5" is
// an error, "--latency=-5" is not), flags take no value ("--list=1"), and the
// two options with an optional value keep the difference between "given
// without a value" and "given with an empty one". Integers are read strictly
// in decimal with range checks ("017" is 17, "0x10" is refused).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace morvane::app {

// All command-line options, in the order the help lists them. An absent
// optional is an option not given.
struct Cli {
  std::optional<std::string> url;                                // server URL (positional)
  std::uint32_t instance = 1;                                    // -i, --instance
  std::optional<std::string> host_id;                            // --hostID
  std::optional<std::string> certificate;                        // --cert (path)
  std::optional<std::string> certificate_key;                    // --cert-key (path)
  std::optional<std::string> key_password;                       // --key-password (a secret)
  std::optional<std::optional<std::string>> server_certificate;  // --server-cert [path]
  bool list = false;                                             // -l, --list
  bool test_tone = false;                                        // --test-tone
  std::string soundcard = "default";                             // -s, --soundcard
  std::int32_t latency = 0;                                      // --latency, ms
  std::optional<std::string> sampleformat;                       // --sampleformat
  std::string player;                                            // --player, empty by default
  std::string mixer = "software";                                // --mixer
  std::optional<std::optional<std::int32_t>> daemon;             // -d, --daemon [priority]
  std::optional<std::string> user;                               // --user
  std::string logsink = "stdout";                                // --logsink
  std::string logfilter = "*:info";                              // --logfilter
  std::optional<std::string> encryption_psk;                     // --encryption-psk (a secret)

  // Parses the process arguments; on help, version or an error writes the
  // text to its stream and ends the process with its status (0 or 2)
  // through exit_process (no static destructor or exit handler runs).
  static Cli parse(int argc, const char* const* argv);
};

// How a command line ends the process instead of giving a Cli.
struct CliExit {
  int status = 2;        // 0 for help and version, 2 for every error
  std::string out;       // text for standard output
  std::string err;       // text for standard error
};

// Parses an argument list whose first item is the program path.
std::expected<Cli, CliExit> parse_cli(std::span<const std::string> args);

// The default texts of --instance and --latency, formatted once on first use
// from the integers 1 and 0; read back like given values.
const std::string& default_instance_text();
const std::string& default_latency_text();

}  // namespace morvane::app
