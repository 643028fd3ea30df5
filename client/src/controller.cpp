#include "controller.hpp"

// g++ 12 reports asio's coroutine-frame allocator (its own operator new
// and delete) as mismatched; a known false positive of that compiler.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "morvane/log.hpp"
#include "morvane/protocol/clock.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/prefer.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <ifaddrs.h>
#include <netpacket/packet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <climits>
#include <cstring>
#include <limits>

namespace morvane::client {

using protocol::MessageType;
using protocol::Timeval;

namespace {

constexpr const char* kTarget = "corvella_client::controller";
constexpr std::int64_t kMaxBufferMs = 2'147'483'647;

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

template <class Int>
Int load_le(const std::uint8_t* p) noexcept {
  using U = std::make_unsigned_t<Int>;
  U v = 0;
  for (std::size_t i = 0; i < sizeof(U); ++i) v |= static_cast<U>(static_cast<U>(p[i]) << (8 * i));
  return static_cast<Int>(v);
}

template <class Convert>
std::vector<float> convert_samples(std::span<const std::uint8_t> bytes, std::size_t width, Convert convert) {
  std::vector<float> out(bytes.size() / width);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = convert(bytes.data() + i * width);
  return out;
}

std::int32_t saturate_i32(std::int64_t v) noexcept {
  return static_cast<std::int32_t>(
      std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

// Whether a chunk's samples offered now would find room, in items and in
// bytes: the receiver is there, the queue is below its capacity and the
// floats the chunk converts to fit the byte bound. Only a hint (the
// consumer may take an item meanwhile); the offer itself decides.
bool samples_have_room(const Sender<AudioSamples>& tx, std::size_t payload_bytes, const protocol::SampleFormat& format,
                       bool is_f32) {
  const auto* core = tx.core();
  if (core == nullptr) return false;
  return core->has_room(sizeof(AudioSamples) + samples_count_for_format(payload_bytes, format, is_f32) * sizeof(float));
}

}  // namespace

// ---- Pure decisions ----

std::optional<Branch> select_branch(unsigned start, const std::array<bool, 4>& enabled,
                                    const std::array<bool, 4>& ready) noexcept {
  for (unsigned i = 0; i < 4; ++i) {
    const unsigned b = (start + i) % 4;
    if (enabled[b] && ready[b]) return static_cast<Branch>(b);
  }
  return std::nullopt;
}

std::chrono::milliseconds reconnect_delay(std::uint32_t failures, const ClientTiming& timing) noexcept {
  return timing.backoff_step * static_cast<std::int64_t>(std::min(failures, timing.backoff_max_steps));
}

std::int64_t buffer_length_ms(const protocol::ServerSettings& settings, std::int32_t client_latency_ms) noexcept {
  const std::int64_t ms = static_cast<std::int64_t>(settings.buffer_ms) - settings.latency - client_latency_ms;
  return std::clamp<std::int64_t>(ms, 0, kMaxBufferMs);
}

Timeval server_to_client(const Timeval& received, const Timeval& sent) noexcept {
  std::int64_t sec = static_cast<std::int64_t>(received.sec) - sent.sec;
  std::int64_t usec = static_cast<std::int64_t>(received.usec) - sent.usec;
  if (usec < 0) {
    // As many borrows as make the microseconds non-negative, at once.
    const std::int64_t borrow = (-usec + 999'999) / 1'000'000;
    usec += borrow * 1'000'000;
    sec -= borrow;
  }
  return Timeval{saturate_i32(sec), saturate_i32(usec)};
}

std::vector<float> samples_from_f32(std::span<const std::uint8_t> bytes) {
  return convert_samples(bytes, 4, [](const std::uint8_t* p) { return std::bit_cast<float>(load_le<std::uint32_t>(p)); });
}
std::vector<float> samples_from_s16(std::span<const std::uint8_t> bytes) {
  return convert_samples(bytes, 2, [](const std::uint8_t* p) { return static_cast<float>(load_le<std::int16_t>(p)) / 32767.0F; });
}
std::vector<float> samples_from_s24(std::span<const std::uint8_t> bytes) {
  return convert_samples(bytes, 4,
                         [](const std::uint8_t* p) { return static_cast<float>(load_le<std::int32_t>(p)) / 8388607.0F; });
}
std::vector<float> samples_from_s32(std::span<const std::uint8_t> bytes) {
  return convert_samples(bytes, 4, [](const std::uint8_t* p) {
    return static_cast<float>(load_le<std::int32_t>(p)) * (1.0F / 2147483648.0F);
  });
}

std::vector<float> samples_for_format(std::span<const std::uint8_t> bytes, const protocol::SampleFormat& format,
                                      bool is_f32) {
  if (is_f32) return samples_from_f32(bytes);
  switch (format.bits) {
    case 16: return samples_from_s16(bytes);
    case 24: return samples_from_s24(bytes);
    case 32: return samples_from_s32(bytes);
    default: return {};
  }
}

std::size_t samples_count_for_format(std::size_t bytes, const protocol::SampleFormat& format, bool is_f32) noexcept {
  // The same rules as samples_for_format: 24-bit samples travel in 4 bytes.
  std::size_t width = 0;
  if (is_f32) {
    width = 4;
  } else if (format.bits == 16) {
    width = 2;
  } else if (format.bits == 24 || format.bits == 32) {
    width = 4;
  }
  return width == 0 ? 0 : bytes / width;
}

Error unsupported_codec_error(const std::string& codec) { return Error(fmt::format("unsupported codec: {}", codec)); }

Result<std::unique_ptr<Decoder>> make_decoder(const std::string& codec, std::span<const std::uint8_t> header,
                                              const std::optional<std::string>& psk) {
  auto up = [](auto made) -> Result<std::unique_ptr<Decoder>> {
    if (!made) return std::unexpected(made.error());
    return std::unique_ptr<Decoder>(std::move(*made));
  };
  if (codec == "pcm") return std::unique_ptr<Decoder>(std::make_unique<PcmDecoder>());
  if (codec == "ogg") return up(VorbisDecoder::create(header));
  if (codec == "flac") return up(FlacDecoder::create(header));
  if (codec == "opus") return up(OpusDecoder::create(header));
  if (codec == "f32lz4") {
    std::optional<std::string_view> key;
    if (psk) key = *psk;
    return std::unique_ptr<Decoder>(std::make_unique<F32Lz4Decoder>(key));
  }
  return std::unexpected(unsupported_codec_error(codec));
}

const char* build_os() noexcept {
#if defined(__linux__)
  return "linux";
#elif defined(__APPLE__)
  return "macos";
#else
  return "unknown";
#endif
}

const char* build_arch() noexcept {
#if defined(__aarch64__)
  return "aarch64";
#elif defined(__x86_64__)
  return "x86_64";
#elif defined(__arm__)
  return "arm";
#elif defined(__i386__)
  return "x86";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "unknown";
#endif
}

std::string hello_mac_address() {
  std::string mac = "00:00:00:00:00:00";
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return mac;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(it->ifa_addr);
    if (ll->sll_halen != 6) continue;
    if (std::all_of(ll->sll_addr, ll->sll_addr + 6, [](unsigned char b) { return b == 0; })) continue;
    mac = fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", ll->sll_addr[0], ll->sll_addr[1], ll->sll_addr[2],
                      ll->sll_addr[3], ll->sll_addr[4], ll->sll_addr[5]);
    break;
  }
  ::freeifaddrs(list);
  return mac;
}

std::string hello_host_name() {
  const long max = ::sysconf(_SC_HOST_NAME_MAX);
  std::vector<char> buffer(static_cast<std::size_t>(std::max<long>(max, 255)) + 1, '\0');
  if (::gethostname(buffer.data(), buffer.size() - 1) != 0) return "unknown";
  const std::size_t len = ::strnlen(buffer.data(), buffer.size());
  return protocol::utf8_lossy(std::span(reinterpret_cast<const std::uint8_t*>(buffer.data()), len));
}

protocol::Hello build_hello(const ClientSettings& settings, const std::string& mac, const std::string& host_name) {
  protocol::Hello hello;
  hello.mac = mac;
  hello.host_name = host_name;
  hello.version = ENGINE_VERSION;
  hello.client_name = settings.client_name;
  hello.os = build_os();
  hello.arch = build_arch();
  hello.instance = settings.instance;
  hello.id = settings.host_id.empty() ? mac : settings.host_id;
  hello.corv_stream_protocol_version = STREAM_PROTOCOL_VERSION;
  hello.auth = settings.auth;
  return hello;
}

// ---- The controller ----

Result<std::unique_ptr<Controller>> Controller::create(ClientSettings settings, Sender<ClientEvent> event_tx,
                                                       Receiver<ClientCommand> command_rx,
                                                       Sender<AudioSamples> samples_tx,
                                                       SharedTimeProvider time_provider, SharedStream stream,
                                                       ClientTiming timing) {
  auto connection = Connection::create(settings.scheme, settings.host, settings.port);
  if (!connection) return std::unexpected(connection.error());
  return std::unique_ptr<Controller>(new Controller(std::move(*connection), std::move(settings), std::move(event_tx),
                                                    std::move(command_rx), std::move(samples_tx),
                                                    std::move(time_provider), std::move(stream), timing));
}

Controller::Controller(Connection connection, ClientSettings settings, Sender<ClientEvent> event_tx,
                       Receiver<ClientCommand> command_rx, Sender<AudioSamples> samples_tx,
                       SharedTimeProvider time_provider, SharedStream stream, ClientTiming timing)
    : connection_(std::move(connection)),
      settings_(std::move(settings)),
      timing_(timing),
      time_provider_(std::move(time_provider)),
      event_tx_(std::move(event_tx)),
      samples_tx_(std::move(samples_tx)),
      command_rx_(std::move(command_rx)),
      stream_(std::move(stream)),
      rng_(std::random_device{}()) {}

void Controller::send_event(ClientEvent event) { (void)event_tx_.try_send(std::move(event)); }

void Controller::disconnect() {
  decoder_.reset();
  connection_.close();
}

asio::awaitable<void> Controller::run() {
  failures_ = 0;
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    Result<void> ended = co_await run_connection();
    if (ended) {
      disconnect();
      co_return;
    }
    const std::string& reason = ended.error().message();
    if (failures_ == 0) {
      MV_WARN(kTarget, "Connection failed: {}", reason);
    } else {
      MV_DEBUG(kTarget, "Reconnect attempt {} failed: {}", failures_, reason);
    }
    send_event(ClientEvent::Disconnected{reason});
    if (failures_ != std::numeric_limits<std::uint32_t>::max()) ++failures_;
    disconnect();
    asio::steady_timer wait(executor, reconnect_delay(failures_, timing_));
    co_await wait.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }
}

asio::awaitable<Result<void>> Controller::run_connection() {
  if (settings_.host.empty())
    co_return std::unexpected(Error("No server host configured — specify a server address"));
  if (auto connected = co_await connection_.connect(); !connected) co_return connected;
  MV_INFO(kTarget, "Connected", log::kv("scheme", settings_.scheme), log::kv("host", settings_.host),
          log::kv("port", settings_.port));
  send_event(ClientEvent::Connected{settings_.host, settings_.port});

  const std::string mac = hello_mac_address();
  // Bodies are built as named values before each co_await: g++ 12
  // destroys some temporaries of a co_await expression twice.
  const protocol::MessageBody hello = build_hello(settings_, mac, hello_host_name());
  if (auto sent = co_await connection_.send(MessageType::Kind::Hello, hello); !sent) co_return sent;

  if (auto done = co_await handshake(); !done) co_return done;
  co_return co_await main_loop();
}

asio::awaitable<Result<void>> Controller::handshake() {
  for (;;) {
    auto received = co_await connection_.recv_with_timeout(timing_.handshake_timeout);
    if (!received) co_return std::unexpected(received.error());
    if (!*received) co_return std::unexpected(Error("receive timed out"));
    protocol::Message& message = **received;
    if (auto* header = std::get_if<protocol::CodecHeader>(&message.body)) {
      if (auto ok = on_codec_header(*header); !ok) co_return ok;
      continue;
    }
    if (auto* settings = std::get_if<protocol::ServerSettings>(&message.body)) {
      // Takes effect like every later ServerSettings: volume and buffer
      // length are applied at once, not only from the next message on.
      on_server_settings(*settings);
      co_return Result<void>{};
    }
    if (auto* error = std::get_if<protocol::ErrorMessage>(&message.body)) {
      co_return std::unexpected(Error(fmt::format("Server rejected Hello: {} (code {})", error->error, error->code)));
    }
    MV_DEBUG(kTarget, "Ignoring message during handshake: {}", message.base.message_type.debug());
  }
}

asio::awaitable<void> Controller::send_time_request() {
  // A time request that cannot be sent is ignored; a broken link shows on
  // the next receive.
  const protocol::MessageBody request = Timeval{0, 0};
  (void)co_await connection_.send(MessageType::Kind::Time, request);
}

// What the select loop sleeps on when no branch is ready: the link's read
// (Connection::wait_for_bytes), which the due tick of a timer or a command
// (the command channel's wake-up call) interrupts. The tick timer keeps one
// wait outstanding across sleeps and is re-armed only when the due time
// changes, and the wake-up call stays registered until it has run, so a
// sleep that a chunk ends costs no timer or epoll system call and no
// allocation.
//
// The state is shared with the handlers that may still be queued when the
// loop has ended; close() cancels what is outstanding and cuts them off.
class Controller::SelectWait {
 public:
  SelectWait(const asio::any_io_executor& executor, Connection& connection,
             detail::ChannelCore<ClientCommand>* commands)
      : state_(std::make_shared<State>(executor, connection)), commands_(commands) {}
  SelectWait(const SelectWait&) = delete;
  SelectWait& operator=(const SelectWait&) = delete;
  ~SelectWait() { close(); }

  // Sleeps until the link has something, `due` comes or a command is
  // queued. Returns at once when a command is already queued (or the
  // channel closed).
  asio::awaitable<void> until(std::chrono::steady_clock::time_point due) {
    State& s = *state_;
    if (!s.tick_waiting || s.tick_due != due) arm_tick(due);
    if (!s.waker_registered) {
      // The wake-up call runs on the sender's thread and only posts to
      // this loop's executor. It counts as outstanding work of the event
      // loop: a sender may have taken it out of the channel and call it
      // after this loop has ended, so the event loop (a blocking
      // Client::run's private io_context above all) must not stop, and
      // must not be destroyed, before that call is done.
      const bool armed = commands_->set_receiver_waker(
          Waker{asio::prefer(s.tick.get_executor(), asio::execution::outstanding_work.tracked), state_});
      if (!armed) co_return;  // a command is already there
      s.waker_registered = true;
    }
    s.sleeping = true;
    co_await s.connection->wait_for_bytes();
    s.sleeping = false;
  }

  // Takes the wake-up call out of the channel and cancels the timer.
  void close() {
    if (!state_) return;
    commands_->clear_receiver_waker();
    state_->connection = nullptr;
    state_->tick.cancel();
    state_.reset();
  }

 private:
  struct State {
    State(const asio::any_io_executor& executor, Connection& link) : tick(executor), connection(&link) {}
    // Ends the sleep, if the loop is in one.
    void interrupt() {
      if (sleeping && connection != nullptr) connection->interrupt_wait();
    }
    asio::steady_timer tick;
    Connection* connection;  // none once the loop has ended
    std::chrono::steady_clock::time_point tick_due{};
    std::uint64_t tick_generation = 0;
    bool tick_waiting = false;
    bool waker_registered = false;
    bool sleeping = false;
  };

  // The command channel's wake-up call. Its members are destroyed in the
  // reverse order of their declaration: the state (with its timer) goes
  // while the work guard still keeps the event loop alive, so a sender
  // that drops the last copy after the loop has ended never destroys the
  // timer after its io_context.
  struct Waker {
    using Work = std::decay_t<decltype(asio::prefer(std::declval<asio::steady_timer&>().get_executor(),
                                                    asio::execution::outstanding_work.tracked))>;
    Work work;
    std::shared_ptr<State> state;
    void operator()() const {
      asio::post(work, [state = state] {
        state->waker_registered = false;
        state->interrupt();
      });
    }
  };

  void arm_tick(std::chrono::steady_clock::time_point due) {
    State& s = *state_;
    s.tick_due = due;
    s.tick_waiting = true;
    s.tick.expires_at(due);  // a wait still outstanding ends as cancelled
    s.tick.async_wait([state = state_, generation = ++s.tick_generation](const std::error_code& ec) {
      if (ec || generation != state->tick_generation) return;
      state->tick_waiting = false;
      state->interrupt();
    });
  }

  std::shared_ptr<State> state_;
  detail::ChannelCore<ClientCommand>* commands_;
};

void Controller::report_time_sync_complete() {
  double diff_ms = 0;
  {
    std::lock_guard lock(time_provider_->mutex);
    diff_ms = static_cast<double>(time_provider_->value.diff()) / 1000.0;
  }
  MV_INFO(kTarget, "Time sync complete", log::kv("diff_ms", diff_ms));
  send_event(ClientEvent::TimeSyncComplete{diff_ms});
}

asio::awaitable<Result<void>> Controller::main_loop() {
  using Clock = std::chrono::steady_clock;
  // The slow timer is created first, then the fast one; each first tick is
  // due at once.
  TickSchedule slow{Clock::now(), timing_.slow_time_period};
  std::uint32_t fast_left = timing_.fast_time_requests;
  TickSchedule fast{Clock::now(), timing_.fast_time_period};
  co_await send_time_request();
  // No fast phase configured: the sync is complete at once.
  if (fast_left == 0) report_time_sync_complete();

  SelectWait wait(co_await asio::this_coro::executor, connection_, command_rx_.core());
  for (;;) {
    // The message branch is ready once the link's read has delivered;
    // the sleep below is that read.
    const unsigned start = static_cast<unsigned>(rng_() % 4);
    const auto now = Clock::now();
    const std::array<bool, 4> enabled{true, true, fast_left > 0, fast_left == 0};
    const std::array<bool, 4> ready{connection_.link_ready(), command_rx_.state() != ChannelState::Empty,
                                    enabled[2] && fast.due(now), enabled[3] && slow.due(now)};
    const std::optional<Branch> branch = select_branch(start, enabled, ready);
    if (!branch) {
      co_await wait.until(fast_left > 0 ? fast.next_due() : slow.next_due());
      continue;
    }
    switch (*branch) {
      case Branch::Message: {
        auto got = connection_.read_available();
        if (!got) co_return std::unexpected(got.error());
        if (!*got) break;  // the rest of the message is still on its way
        if (auto handled = handle_message(std::move(**got)); !handled) co_return handled;
        break;
      }
      case Branch::Command: {
        std::optional<ClientCommand> command = command_rx_.try_receive();
        if (!command) {
          MV_INFO(kTarget, "Stop command received");
          co_return Result<void>{};
        }
        if (auto* volume = std::get_if<ClientCommand::SetVolume>(&command->value)) {
          MV_DEBUG(kTarget, "Sending volume change to server", log::kv("volume", volume->volume),
                   log::kv("muted", volume->muted));
          const protocol::MessageBody info = protocol::ClientInfo{volume->volume, volume->muted};
          auto sent = co_await connection_.send(MessageType::Kind::ClientInfo, info);
          if (!sent) co_return sent;
        } else if (auto* custom = std::get_if<ClientCommand::Custom>(&command->value)) {
          const MessageType type = MessageType::custom(custom->kind);
          const protocol::MessageBody body = protocol::Custom{std::move(custom->payload)};
          auto sent = co_await connection_.send(type, body);
          if (!sent) co_return sent;
        } else {
          MV_INFO(kTarget, "Stop command received");
          co_return Result<void>{};
        }
        break;
      }
      case Branch::FastTimer: {
        fast.take();
        --fast_left;
        co_await send_time_request();
        if (fast_left == 0) report_time_sync_complete();
        break;
      }
      case Branch::SlowTimer:
        slow.take();
        co_await send_time_request();
        break;
    }
  }
}

// ---- Message handling ----

void Controller::apply_buffer_length(const protocol::ServerSettings& settings) {
  const auto ms = static_cast<std::uint64_t>(buffer_length_ms(settings, settings_.latency));
  std::lock_guard lock(stream_->mutex);
  stream_->value.set_buffer_ms(ms);
}

void Controller::on_server_settings(const protocol::ServerSettings& settings) {
  send_event(ClientEvent::SettingsReceived{settings.buffer_ms, settings.latency, settings.volume, settings.muted});
  send_event(ClientEvent::VolumeChanged{settings.volume, settings.muted});
  apply_buffer_length(settings);
  server_settings_ = settings;
}

Result<void> Controller::handle_message(protocol::Message message) {
  return std::visit(
      Overloaded{
          [&](const Timeval& c2s) -> Result<void> {
            const Timeval s2c = server_to_client(message.base.received, message.base.sent);
            std::lock_guard lock(time_provider_->mutex);
            time_provider_->value.set_diff(c2s, s2c);
            return {};
          },
          [&](const protocol::ServerSettings& settings) -> Result<void> {
            on_server_settings(settings);
            return {};
          },
          [&](const protocol::CodecHeader& header) -> Result<void> { return on_codec_header(header); },
          [&](protocol::WireChunk& chunk) -> Result<void> { return on_chunk(chunk); },
          [&](const protocol::ErrorMessage& error) -> Result<void> {
            MV_ERROR_LIMITED(kTarget, "Server error", log::kv("code", error.code), log::kv("error", error.error));
            return {};
          },
          [&](protocol::Custom& custom) -> Result<void> {
            send_event(ClientEvent::CustomMessage{message.base.message_type.wire_id(), std::move(custom.bytes)});
            return {};
          },
          [](const auto&) -> Result<void> { return {}; },
      },
      message.body);
}

Result<void> Controller::on_chunk(protocol::WireChunk& chunk) {
  if (!decoder_) return {};
  auto decoded = decoder_->decode(chunk.payload);
  if (!decoded) return std::unexpected(decoded.error());
  if (!*decoded) return {};
  PcmChunk pcm;
  pcm.payload = chunk.payload;  // the stream's copy; the decoded bytes are converted below
  pcm.sec = chunk.timestamp.sec;
  pcm.usec = chunk.timestamp.usec;
  pcm.format = format_;
  pcm.read_pos = 0;
  pcm.is_f32 = is_f32_;
  {
    std::lock_guard lock(stream_->mutex);
    stream_->value.add_chunk(std::move(pcm));
  }
  // The floats are built only when the channel can take them: a full or
  // closed channel would drop them at once.
  if (!samples_have_room(samples_tx_, chunk.payload.size(), format_, is_f32_)) return {};
  std::vector<float> samples = samples_for_format(chunk.payload, format_, is_f32_);
  if (!samples.empty()) {
    (void)samples_tx_.try_send(AudioSamples{std::move(samples), format_.rate, format_.channels, chunk.timestamp.to_us()});
  }
  return {};
}

Result<void> Controller::on_codec_header(const protocol::CodecHeader& header) {
  auto made = make_decoder(header.codec, header.payload, settings_.encryption_psk);
  if (!made) return std::unexpected(made.error());
  std::unique_ptr<Decoder> decoder = std::move(*made);
  auto format = decoder->set_header(header.payload);
  if (!format) return std::unexpected(format.error());
  format_ = *format;
  is_f32_ = decoder->outputs_f32();
  MV_INFO(kTarget, "Codec initialized", log::kv("codec", header.codec), log::kv("format", format_.to_string()));
  send_event(ClientEvent::StreamStarted{header.codec, format_});
  // The new stream is built outside the lock; the old one is released
  // after the lock is given back.
  Stream fresh(format_, is_f32_);
  {
    std::lock_guard lock(stream_->mutex);
    std::swap(stream_->value, fresh);
    if (server_settings_)
      stream_->value.set_buffer_ms(static_cast<std::uint64_t>(buffer_length_ms(*server_settings_, settings_.latency)));
  }
  decoder_ = std::move(decoder);
  return {};
}

}  // namespace morvane::client
