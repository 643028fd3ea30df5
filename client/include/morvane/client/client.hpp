// The streaming client engine's face toward the application.
//
// The application fills a ClientSettings, builds one Client, moves the
// event and sample receivers out of it, copies the command sender for its
// own producers, hands the shared TimeProvider and Stream to the audio
// output, and then runs the client:
//
//   Client client(settings);
//   auto events = std::move(client.event_rx);
//   auto commands = client.command_tx;           // a copy per producer
//   co_await run_async(client);                  // client_run.hpp, or
//   client.run();                                // blocking, on this thread
//
// Running connects to the server, keeps the clock offset, decodes the
// stream into `stream` and reconnects after every failure, until a Stop
// command (or the command channel closing) ends it.
#pragma once

#include "morvane/client/channel.hpp"
#include "morvane/client/inheriting_mutex.hpp"
#include "morvane/client/stream.hpp"
#include "morvane/client/time_provider.hpp"
#include "morvane/error.hpp"
#include "morvane/protocol/json_bodies.hpp"
#include "morvane/protocol/sample_format.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace morvane::client {

// Where and as whom to connect. A plain value; run() copies it.
struct ClientSettings {
  std::string scheme = "tcp";                  // only "tcp" can connect
  std::string host;                            // empty: every attempt fails
  std::string host_id;                         // Hello "ID"; empty: the MAC text
  std::string client_name = "Corvclient";      // Hello "ClientName"
  std::optional<protocol::Auth> auth;          // Hello "Auth" when present (a credential)
  std::optional<std::string> encryption_psk;   // pre-shared key for f32lz4 (a secret)
  std::uint32_t instance = 1;                  // Hello "Instance"
  std::int32_t latency = 0;                    // own output latency, ms; subtracted from the buffer
  std::uint16_t port = 1704;                   // server TCP port

  // The fields in a debug form; the auth parameter and the pre-shared key
  // are shown as <redacted>, never in clear.
  [[nodiscard]] std::string debug() const;
};

// Default record of the application's server-address settings; the engine
// reads none of it.
struct ServerOptions {
  std::string scheme = "tcp";
  std::string host;
  std::uint16_t port = 1704;
  std::optional<protocol::Auth> auth;                // absent: taken from the server address
  std::optional<std::string> certificate;            // client certificate file (TLS)
  std::optional<std::string> certificate_key;        // client private key file
  std::optional<std::string> key_password;           // password of that key
  std::optional<std::string> server_certificate;     // CA certificate verifying the server
};

// Default record of an output device that the player settings embed.
struct PcmDevice {
  std::string name = "default";
  std::string description;
  std::int32_t idx = -1;  // -1: no index
};

// Every timing of the connection and the reconnect loop. The defaults are
// the engine's behaviour; tests shrink them, nothing else differs.
struct ClientTiming {
  std::chrono::milliseconds handshake_timeout{5000};  // per receive during the handshake
  std::chrono::milliseconds fast_time_period{100};    // period of the fast time requests
  std::uint32_t fast_time_requests = 50;              // how many fast requests per connection
  std::chrono::milliseconds slow_time_period{1000};   // period once the fast ones are sent
  std::chrono::milliseconds backoff_step{1000};       // wait after n failures: min(n, max) steps
  std::uint32_t backoff_max_steps = 30;
};

// Engine-to-application notification. The variant index is the variant
// number: Connected 0 .. CustomMessage 6.
struct ClientEvent {
  struct Connected {
    std::string host;
    std::uint16_t port = 0;
    friend bool operator==(const Connected&, const Connected&) = default;
  };
  struct Disconnected {
    std::string reason;  // the error's outermost message
    friend bool operator==(const Disconnected&, const Disconnected&) = default;
  };
  struct StreamStarted {
    std::string codec;
    protocol::SampleFormat format;
    friend bool operator==(const StreamStarted&, const StreamStarted&) = default;
  };
  struct SettingsReceived {
    std::int32_t buffer_ms = 0;
    std::int32_t latency = 0;
    std::uint16_t volume = 0;
    bool muted = false;
    friend bool operator==(const SettingsReceived&, const SettingsReceived&) = default;
  };
  struct VolumeChanged {
    std::uint16_t volume = 0;
    bool muted = false;
    friend bool operator==(const VolumeChanged&, const VolumeChanged&) = default;
  };
  struct TimeSyncComplete {
    double diff_ms = 0.0;  // server minus client clock
    friend bool operator==(const TimeSyncComplete&, const TimeSyncComplete&) = default;
  };
  struct CustomMessage {
    std::uint16_t kind = 0;  // the wire type, 9 and above
    std::vector<std::uint8_t> payload;
    friend bool operator==(const CustomMessage&, const CustomMessage&) = default;
  };
  using Variant =
      std::variant<Connected, Disconnected, StreamStarted, SettingsReceived, VolumeChanged, TimeSyncComplete, CustomMessage>;

  Variant value;

  template <class V>
    requires std::is_constructible_v<Variant, V&&>
  ClientEvent(V&& v) : value(std::forward<V>(v)) {}  // NOLINT: implicit on purpose
  friend bool operator==(const ClientEvent&, const ClientEvent&) = default;

  // "Connected { host: .., port: .. }" and so on (payloads as their length).
  [[nodiscard]] std::string debug() const;
};

// Application-to-engine request. Variant index: SetVolume 0, Custom 1, Stop 2.
struct ClientCommand {
  struct SetVolume {
    std::uint16_t volume = 0;
    bool muted = false;
    friend bool operator==(const SetVolume&, const SetVolume&) = default;
  };
  struct Custom {
    std::uint16_t kind = 0;  // sent as the wire type
    std::vector<std::uint8_t> payload;
    friend bool operator==(const Custom&, const Custom&) = default;
  };
  struct Stop {
    friend bool operator==(const Stop&, const Stop&) = default;
  };
  using Variant = std::variant<SetVolume, Custom, Stop>;

  Variant value;

  template <class V>
    requires std::is_constructible_v<Variant, V&&>
  ClientCommand(V&& v) : value(std::forward<V>(v)) {}  // NOLINT: implicit on purpose
  friend bool operator==(const ClientCommand&, const ClientCommand&) = default;
};

// One decoded chunk as interleaved 32-bit float samples.
struct AudioSamples {
  std::vector<float> samples;
  std::uint32_t rate = 0;        // Hz
  std::uint16_t channels = 0;
  std::int64_t timestamp_us = 0;  // server time of the first frame
};

// A value behind the mutex that guards it, shared by reference count.
// The audio callback takes the stream's and the time provider's lock and
// only ever tries the equalisers'; the mutex inherits the audio thread's
// priority, so a holder preempted on a busy machine cannot starve it.
template <class T>
struct Guarded {
  template <class... A>
  explicit Guarded(A&&... args) : value(std::forward<A>(args)...) {}
  InheritingMutex mutex;
  T value;
};
using SharedTimeProvider = std::shared_ptr<Guarded<TimeProvider>>;
using SharedStream = std::shared_ptr<Guarded<Stream>>;

inline constexpr std::size_t EVENT_CHANNEL_CAPACITY = 256;
inline constexpr std::size_t COMMAND_CHANNEL_CAPACITY = 64;
inline constexpr std::size_t SAMPLES_CHANNEL_CAPACITY = 256;
// The event and samples channels are bounded in bytes as well: one decoded
// chunk can hold 32 MiB of floats and one custom event 2 MiB, so 256 items
// alone could pile up gigabytes behind a slow consumer. A send beyond the
// bound is refused as when the channel is full.
inline constexpr std::size_t EVENT_CHANNEL_MAX_BYTES = std::size_t{64} << 20;
inline constexpr std::size_t SAMPLES_CHANNEL_MAX_BYTES = std::size_t{64} << 20;

// What one item counts against those bounds: its own size and the heap
// storage it owns.
std::size_t channel_bytes(const ClientEvent& event) noexcept;
std::size_t channel_bytes(const AudioSamples& samples) noexcept;

// Owner of the settings, the three channels and the two shared objects.
class Client {
 public:
  // Creates the channels (events 256 and 64 MiB, commands 64, samples 256
  // and 64 MiB), an empty time provider and a stream of the all-zero
  // format. Never fails.
  explicit Client(ClientSettings settings, ClientTiming timing = {});
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  Client(Client&&) = default;
  Client& operator=(Client&&) = default;
  ~Client();

  // The reconnect loop, run on a private event loop on the calling thread
  // until it ends. Fails with "run() already called" on a second call, and
  // with the connection layer's error for a scheme other than "tcp"; every
  // connection failure is absorbed and retried. For code already on an
  // asio event loop: run_async (client_run.hpp).
  Result<void> run();

  ClientSettings settings;
  ClientTiming timing;
  Sender<ClientEvent> event_tx;
  Sender<ClientCommand> command_tx;
  Sender<AudioSamples> samples_tx;
  SharedTimeProvider time_provider;
  SharedStream stream;
  std::optional<Receiver<ClientCommand>> command_rx;  // taken by the first run
  Receiver<ClientEvent> event_rx;                     // moved out by the application
  Receiver<AudioSamples> samples_rx;                  // moved out by the application
};

}  // namespace morvane::client
