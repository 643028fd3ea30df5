#include "morvane/app/client_main.hpp"

#include "morvane/app/async_main.hpp"
#include "morvane/app/daemon.hpp"
#include "morvane/app/default_psk.hpp"
#include "morvane/app/discovery.hpp"
#include "morvane/app/logging.hpp"
#include "morvane/audio/test_tone.hpp"
#include "morvane/log.hpp"

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>

#include <fmt/format.h>

#include <csignal>
#include <cstdio>
#include <exception>
#include <future>
#include <system_error>
#include <thread>
#include <vector>

namespace morvane::app {

namespace {

constexpr const char* kTarget = "morvane_client";

// The runtime: an io_context run by worker threads; the main thread waits
// for async_main's result.
class Runtime {
 public:
  Runtime() : context_(static_cast<int>(thread_count())), work_(asio::make_work_guard(context_)) {}

  // Two workers, whatever the number of cores: the tasks are few and
  // mostly wait, and every further worker costs wake-ups (events are
  // handed from the thread that polled them to an idle one) and memory (a
  // stack and a malloc arena), while two still run one task while another
  // is busy.
  static constexpr unsigned thread_count() { return 2; }

  // Starts the workers; the operating system's error when a thread cannot be made.
  Result<void> start() {
    try {
      for (unsigned i = 0; i < thread_count(); ++i) workers_.emplace_back([this] { context_.run(); });
    } catch (const std::system_error& e) {
      release();
      return std::unexpected(Error(e.code().message()));
    }
    return {};
  }

  // Runs async_main to its end.
  Result<void> block_on(client::ClientSettings settings, std::string mixer, bool null_player) {
    std::promise<Result<void>> done;
    auto finished = done.get_future();
    asio::co_spawn(asio::make_strand(context_), async_main(std::move(settings), std::move(mixer), null_player),
                   [&done](std::exception_ptr error, Result<void> result) {
                     if (error) result = std::unexpected(Error("the main task failed"));
                     done.set_value(std::move(result));
                   });
    return finished.get();
  }

  // Stops the workers and drops every task that is left (the audio
  // output's stops its device on the way).
  void release() {
    work_.reset();
    context_.stop();
    for (auto& w : workers_) w.join();
    workers_.clear();
  }

  ~Runtime() { release(); }

 private:
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> workers_;
};

}  // namespace

void ignore_sigpipe() noexcept { std::signal(SIGPIPE, SIG_IGN); }

std::string_view player_name_for_list(std::string_view player) noexcept {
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

  Runtime runtime;
  if (auto started = runtime.start(); !started) return started;
  Result<void> result = runtime.block_on(std::move(engine), std::move(mixer), null_player);
  if (result) MV_INFO(kTarget, "morvane-client terminated");
  runtime.release();
  return result;
}

}  // namespace morvane::app
