/*
 * Builds a Client's channels and shared state and runs its controller to completion. The
 * constructor creates the event, command and samples channels, with the event and samples ones
 * bounded both by count and by the bytes that channel_bytes reports. It also creates a guarded
 * TimeProvider and a guarded Stream, which the controller receives by shared pointer. run_async
 * takes the command receiver out of the client, so only the first call gets one, and awaits the
 * controller's run on a strand. run drives that coroutine on a private single-thread io_context.
 */
#include "controller.hpp"
#include "morvane/client/client.hpp"
#include "morvane/client/client_run.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <exception>

namespace morvane::client {

namespace {

// Wraps the text in double quotes as it stands, with no escaping.
std::string quoted(const std::string& text) { return fmt::format("\"{}\"", text); }

// Renders an optional as Some(...) through `show`, or as None when empty.
template <class T>
std::string optional_debug(const std::optional<T>& value, auto show) {
  return value ? fmt::format("Some({})", show(*value)) : std::string("None");
}

}  // namespace

std::string ClientSettings::debug() const {
  // The encryption key never appears: the output shows only whether one is set, as
  // Some(<redacted>) or None.
  return fmt::format(
      "ClientSettings {{ scheme: {}, host: {}, host_id: {}, client_name: {}, auth: {}, encryption_psk: {}, "
      "instance: {}, latency: {}, port: {} }}",
      quoted(scheme), quoted(host), quoted(host_id), quoted(client_name),
      optional_debug(auth, [](const protocol::Auth& a) { return a.debug(); }),
      optional_debug(encryption_psk, [](const std::string&) { return std::string("<redacted>"); }), instance, latency,
      port);
}

std::string ClientEvent::debug() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, Connected>) {
          return fmt::format("Connected {{ host: \"{}\", port: {} }}", e.host, e.port);
        } else if constexpr (std::is_same_v<E, Disconnected>) {
          return fmt::format("Disconnected(\"{}\")", e.reason);
        } else if constexpr (std::is_same_v<E, StreamStarted>) {
          return fmt::format("StreamStarted {{ codec: \"{}\", format: {} }}", e.codec, e.format.to_string());
        } else if constexpr (std::is_same_v<E, SettingsReceived>) {
          return fmt::format("SettingsReceived {{ buffer_ms: {}, latency: {}, volume: {}, muted: {} }}", e.buffer_ms,
                             e.latency, e.volume, e.muted);
        } else if constexpr (std::is_same_v<E, VolumeChanged>) {
          return fmt::format("VolumeChanged {{ volume: {}, muted: {} }}", e.volume, e.muted);
        } else if constexpr (std::is_same_v<E, TimeSyncComplete>) {
          return fmt::format("TimeSyncComplete {{ diff_ms: {} }}", e.diff_ms);
        } else {
          // Every alternative not matched above is formatted here, with the payload's length but
          // not its bytes.
          return fmt::format("CustomMessage {{ kind: {}, payload: {} bytes }}", e.kind, e.payload.size());
        }
      },
      value);
}

// Estimates an event's memory for the channel's byte bound: the event object plus the heap
// capacity of its one variable-size member. For example, Disconnected with a reason of capacity 30
// counts sizeof(ClientEvent) + 30. Alternatives without such a member count as the object alone.
std::size_t channel_bytes(const ClientEvent& event) noexcept {
  return sizeof(ClientEvent) + std::visit(
                                   [](const auto& e) -> std::size_t {
                                     using E = std::decay_t<decltype(e)>;
                                     if constexpr (std::is_same_v<E, ClientEvent::Connected>) {
                                       return e.host.capacity();
                                     } else if constexpr (std::is_same_v<E, ClientEvent::Disconnected>) {
                                       return e.reason.capacity();
                                     } else if constexpr (std::is_same_v<E, ClientEvent::StreamStarted>) {
                                       return e.codec.capacity();
                                     } else if constexpr (std::is_same_v<E, ClientEvent::CustomMessage>) {
                                       return e.payload.capacity();
                                     } else {
                                       return 0;
                                     }
                                   },
                                   event.value);
}

std::size_t channel_bytes(const AudioSamples& samples) noexcept {
  // Capacity is counted, not size, because reserved but unused floats hold memory too; 1024
  // reserved 4-byte floats add 4096 bytes.
  return sizeof(AudioSamples) + samples.samples.capacity() * sizeof(float);
}

Client::Client(ClientSettings client_settings, ClientTiming client_timing)
    : settings(std::move(client_settings)), timing(client_timing) {
  auto [etx, erx] = make_channel<ClientEvent>(EVENT_CHANNEL_CAPACITY, EVENT_CHANNEL_MAX_BYTES, &channel_bytes);
  // The command channel is bounded by count alone.
  auto [ctx, crx] = make_channel<ClientCommand>(COMMAND_CHANNEL_CAPACITY);
  auto [stx, srx] = make_channel<AudioSamples>(SAMPLES_CHANNEL_CAPACITY, SAMPLES_CHANNEL_MAX_BYTES, &channel_bytes);
  event_tx = std::move(etx);
  event_rx = std::move(erx);
  command_tx = std::move(ctx);
  // Kept in an optional: run_async empties it, which is how a second run is told apart.
  command_rx.emplace(std::move(crx));
  samples_tx = std::move(stx);
  samples_rx = std::move(srx);
  // The controller gets these by shared pointer, so every holder of these members uses the same
  // instances.
  time_provider = std::make_shared<Guarded<TimeProvider>>();
  // The stream starts with a default-constructed sample format and non-float samples.
  stream = std::make_shared<Guarded<Stream>>(protocol::SampleFormat{}, false);
}

Client::~Client() = default;

asio::awaitable<Result<void>> run_async(Client& client) {
  if (!client.command_rx) co_return std::unexpected(Error("run() already called"));
  Receiver<ClientCommand> command_rx = std::move(*client.command_rx);
  // The reset leaves the optional empty, so a later call returns the error above instead of moving
  // from a moved-from receiver.
  client.command_rx.reset();
  auto controller = Controller::create(client.settings, client.event_tx, std::move(command_rx), client.samples_tx,
                                       client.time_provider, client.stream, client.timing);
  // A failed creation returns its error before anything is spawned.
  if (!controller) co_return std::unexpected(controller.error());
  // The controller and its connection live on a strand of their own, so
  // the caller may await this on a multi-thread io_context. On an
  // io_context the strand is made over its concrete executor type: the
  // type-erased executor that the coroutine copies for every wait then
  // holds it in place, where a strand over a type-erased executor would be
  // copied to the heap each time.
  auto executor = co_await asio::this_coro::executor;
  if (const auto* io = executor.target<asio::io_context::executor_type>()) {
    co_await asio::co_spawn(asio::make_strand(*io), (*controller)->run(), asio::use_awaitable);
  } else {
    co_await asio::co_spawn(asio::make_strand(executor), (*controller)->run(), asio::use_awaitable);
  }
  co_return Result<void>{};
}

Result<void> Client::run() {
  // Run by this thread alone: completions posted from it then stay on its
  // own queue instead of waking the event loop with a system call.
  asio::io_context context(1);
  std::optional<Result<void>> result;
  std::exception_ptr failure;
  // The handler captures locals by reference; context.run() below returns only once no work is
  // left, so they are still in scope when it runs.
  asio::co_spawn(context, run_async(*this), [&](std::exception_ptr e, Result<void> r) {
    failure = e;
    result = std::move(r);
  });
  context.run();
  // An exception that escaped the coroutine is rethrown on the caller's thread.
  if (failure) std::rethrow_exception(failure);
  // If the handler never stored a result, the call reports success.
  return result ? std::move(*result) : Result<void>{};
}

}  // namespace morvane::client
