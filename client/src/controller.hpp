// The connection manager: one connection lifetime (connect, Hello,
// handshake, time synchronisation, the select loop), the handling of each
// received message, and the reconnect loop around them.
//
// Runs on one strand; nothing here is shared with other threads except
// through the channels and the two Guarded objects (time provider and
// stream), whose mutexes are held only for one short, non-waiting step
// and never together.
#pragma once

#include "connection.hpp"
#include "morvane/client/channel.hpp"
#include "morvane/client/client.hpp"
#include "morvane/client/decoder.hpp"
#include "morvane/error.hpp"
#include "morvane/protocol/json_bodies.hpp"
#include "morvane/protocol/message.hpp"

#include <asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace morvane::client {

// ---- Pure decisions, exposed for tests ----

// The select loop's branches, in polling order.
enum class Branch : std::uint8_t { Message = 0, Command = 1, FastTimer = 2, SlowTimer = 3 };

// The branch that wins a pass: the first one, in cyclic order 0..3 from
// `start` (taken mod 4), that is both enabled and ready; none when no
// enabled branch is ready.
std::optional<Branch> select_branch(unsigned start, const std::array<bool, 4>& enabled,
                                    const std::array<bool, 4>& ready) noexcept;

// The wait before the next attempt after `failures` failed lifetimes:
// min(failures, max_steps) steps.
std::chrono::milliseconds reconnect_delay(std::uint32_t failures, const ClientTiming& timing) noexcept;

// The stream's buffer length for a ServerSettings: bufferMs − latency −
// the client's own latency, computed in 64 bits and clamped to
// [0, 2^31 − 1] ms.
std::int64_t buffer_length_ms(const protocol::ServerSettings& settings, std::int32_t client_latency_ms) noexcept;

// Server-to-client transit of a time reply: received − sent, borrowing
// from the seconds while the microseconds are negative; 64-bit arithmetic,
// the seconds saturated to 32 bits.
protocol::Timeval server_to_client(const protocol::Timeval& received, const protocol::Timeval& sent) noexcept;

// A timer whose tick k is due at first_due + k periods. A tick that came
// due while nobody looked is still delivered, one per take(), without
// waiting, until the schedule has caught up.
struct TickSchedule {
  std::chrono::steady_clock::time_point first_due;
  std::chrono::steady_clock::duration period;
  std::uint64_t taken = 0;

  [[nodiscard]] std::chrono::steady_clock::time_point next_due() const noexcept {
    return first_due + period * static_cast<std::int64_t>(taken);
  }
  [[nodiscard]] bool due(std::chrono::steady_clock::time_point now) const noexcept { return now >= next_due(); }
  void take() noexcept { ++taken; }
};

// Decoded bytes as 32-bit floats; trailing bytes that do not fill a
// sample are ignored.
std::vector<float> samples_from_f32(std::span<const std::uint8_t> bytes);
std::vector<float> samples_from_s16(std::span<const std::uint8_t> bytes);
std::vector<float> samples_from_s24(std::span<const std::uint8_t> bytes);
std::vector<float> samples_from_s32(std::span<const std::uint8_t> bytes);
// By the first matching rule: floats, then 16, 24 and 32 bits; else none.
std::vector<float> samples_for_format(std::span<const std::uint8_t> bytes, const protocol::SampleFormat& format,
                                      bool is_f32);
// How many floats samples_for_format makes of `bytes` bytes, without
// converting them (the room check before a chunk is converted).
std::size_t samples_count_for_format(std::size_t bytes, const protocol::SampleFormat& format, bool is_f32) noexcept;

Error unsupported_codec_error(const std::string& codec);

// The decoder for a codec name (compared exactly), built from the header.
Result<std::unique_ptr<Decoder>> make_decoder(const std::string& codec, std::span<const std::uint8_t> header,
                                              const std::optional<std::string>& psk);

// The engine's version text, and the OS and processor names of the build.
inline constexpr const char* ENGINE_VERSION = "0.17.2";
inline constexpr std::uint32_t STREAM_PROTOCOL_VERSION = 2;
const char* build_os() noexcept;
const char* build_arch() noexcept;

// The first non-zero six-byte link-layer address of the interface list,
// "aa:bb:cc:dd:ee:ff"; "00:00:00:00:00:00" when there is none.
std::string hello_mac_address();
// The host name ("unknown" when it cannot be read), invalid UTF-8 replaced.
std::string hello_host_name();
// The Hello for these settings and that host identity.
protocol::Hello build_hello(const ClientSettings& settings, const std::string& mac, const std::string& host_name);

// ---- The controller ----

class Controller {
 public:
  static Result<std::unique_ptr<Controller>> create(ClientSettings settings, Sender<ClientEvent> event_tx,
                                                    Receiver<ClientCommand> command_rx,
                                                    Sender<AudioSamples> samples_tx,
                                                    SharedTimeProvider time_provider, SharedStream stream,
                                                    ClientTiming timing);

  // The reconnect loop: runs connection lifetimes until one ends cleanly.
  asio::awaitable<void> run();

  // One connection from connect to its end. Success: a Stop command or
  // the command channel closed; an error for every other end.
  asio::awaitable<Result<void>> run_connection();

  // Releases the decoder and closes the socket; nothing else changes.
  void disconnect();

  // Offers an event without waiting; dropped when the channel is full or closed.
  void send_event(ClientEvent event);

  // What a received message does; an error ends the connection.
  Result<void> handle_message(protocol::Message message);
  // Installs a decoder and resets the stream; on error nothing changes.
  Result<void> on_codec_header(const protocol::CodecHeader& header);

  // State, for tests.
  [[nodiscard]] const protocol::SampleFormat& format() const { return format_; }
  [[nodiscard]] bool has_decoder() const { return decoder_ != nullptr; }
  [[nodiscard]] std::uint32_t failures() const { return failures_; }

 private:
  Controller(Connection connection, ClientSettings settings, Sender<ClientEvent> event_tx,
             Receiver<ClientCommand> command_rx, Sender<AudioSamples> samples_tx, SharedTimeProvider time_provider,
             SharedStream stream, ClientTiming timing);

  asio::awaitable<Result<void>> handshake();
  asio::awaitable<Result<void>> main_loop();
  asio::awaitable<void> send_time_request();
  // Logs "Time sync complete" with the current offset and emits TimeSyncComplete.
  void report_time_sync_complete();
  // The select loop's sleep between passes (controller.cpp).
  class SelectWait;
  void apply_buffer_length(const protocol::ServerSettings& settings);
  void on_server_settings(const protocol::ServerSettings& settings);
  Result<void> on_chunk(protocol::WireChunk& chunk);

  Connection connection_;
  ClientSettings settings_;
  ClientTiming timing_;
  SharedTimeProvider time_provider_;
  Sender<ClientEvent> event_tx_;
  Sender<AudioSamples> samples_tx_;
  Receiver<ClientCommand> command_rx_;
  SharedStream stream_;
  std::unique_ptr<Decoder> decoder_;
  protocol::SampleFormat format_;
  bool is_f32_ = false;
  std::optional<protocol::ServerSettings> server_settings_;
  std::uint32_t failures_ = 0;
  std::minstd_rand rng_;
};

}  // namespace morvane::client
