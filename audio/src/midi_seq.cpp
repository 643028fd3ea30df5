// The ALSA sequencer behind MidiBackend: one sequencer handle per output
// client, one simple output port per connection, and raw message bytes
// turned into sequencer events by alsa-lib's MIDI event encoder.
#include "morvane/audio/midi_seq.hpp"

#include <alsa/asoundlib.h>
#include <fmt/format.h>

#include <utility>

namespace morvane::audio {

namespace {

// Pairs the failing step with alsa-lib's text for the negative error code it returned.
Error seq_error(std::string_view what, int err) { return Error(fmt::format("{}: {}", what, snd_strerror(err))); }

// Enough for any channel message; longer messages (system exclusive) are
// encoded in pieces by alsa-lib, which this mixer never sends.
constexpr std::size_t kEncoderBufferBytes = 256;

// Owns one sequencer handle, the output port on it and the encoder, and releases them in the
// destructor: encoder first, then the port, then the handle. Copying is deleted, as two copies
// would free the same handle twice.
class AlsaSeqConnection final : public MidiConnection {
 public:
  AlsaSeqConnection(snd_seq_t* seq, int port, snd_midi_event_t* encoder)
      : seq_(seq), port_(port), encoder_(encoder) {}
  AlsaSeqConnection(const AlsaSeqConnection&) = delete;
  AlsaSeqConnection& operator=(const AlsaSeqConnection&) = delete;
  ~AlsaSeqConnection() override {
    snd_midi_event_free(encoder_);
    snd_seq_delete_simple_port(seq_, port_);
    snd_seq_close(seq_);
  }

  // The encoder is reset first so that bytes left over from an earlier call cannot join this
  // message. The event takes this connection's port as its source, goes to that port's subscribers
  // (the target joined by connect) and is output direct, outside any queue, so it is not scheduled
  // for later.
  Result<void> send(std::span<const std::uint8_t> message) override {
    snd_midi_event_reset_encode(encoder_);
    snd_seq_event_t ev;
    snd_seq_ev_clear(&ev);
    const long used = snd_midi_event_encode(encoder_, message.data(), static_cast<long>(message.size()), &ev);
    if (used < 0) return std::unexpected(seq_error("cannot encode the MIDI message", static_cast<int>(used)));
    // The bytes were taken but made no whole event, for example a status byte without its data
    // bytes.
    if (ev.type == SND_SEQ_EVENT_NONE) return std::unexpected(Error("incomplete MIDI message"));
    snd_seq_ev_set_source(&ev, static_cast<unsigned char>(port_));
    snd_seq_ev_set_subs(&ev);
    snd_seq_ev_set_direct(&ev);
    if (const int err = snd_seq_event_output_direct(seq_, &ev); err < 0) {
      return std::unexpected(seq_error("cannot send the MIDI message", err));
    }
    return {};
  }

 private:
  snd_seq_t* seq_;
  int port_;
  snd_midi_event_t* encoder_;
};

// Holds the sequencer handle until connect succeeds and hands it to the connection; the destructor
// closes it only if it is still held.
class AlsaSeqClient final : public MidiOutputClient {
 public:
  explicit AlsaSeqClient(snd_seq_t* seq) : seq_(seq) {}
  AlsaSeqClient(const AlsaSeqClient&) = delete;
  AlsaSeqClient& operator=(const AlsaSeqClient&) = delete;
  ~AlsaSeqClient() override {
    if (seq_ != nullptr) snd_seq_close(seq_);
  }

  // Lists every port of every other client that both accepts written events and accepts write
  // subscriptions; an id of -1 makes each query start from the first client or port.
  std::vector<MidiPort> ports() override {
    std::vector<MidiPort> out;
    const int self = snd_seq_client_id(seq_);
    snd_seq_client_info_t* client = nullptr;
    snd_seq_port_info_t* port = nullptr;
    snd_seq_client_info_alloca(&client);
    snd_seq_port_info_alloca(&port);
    snd_seq_client_info_set_client(client, -1);
    while (snd_seq_query_next_client(seq_, client) >= 0) {
      const int id = snd_seq_client_info_get_client(client);
      if (id == self) continue;
      snd_seq_port_info_set_client(port, id);
      snd_seq_port_info_set_port(port, -1);
      while (snd_seq_query_next_port(seq_, port) >= 0) {
        constexpr unsigned kWanted = SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE;
        if ((snd_seq_port_info_get_capability(port) & kWanted) != kWanted) continue;
        out.push_back(MidiPort{id, snd_seq_port_info_get_port(port)});
      }
    }
    return out;
  }

  // "<client name>:<port name> <client>:<port>".
  Result<std::string> port_name(const MidiPort& target) override {
    snd_seq_client_info_t* client = nullptr;
    snd_seq_port_info_t* port = nullptr;
    snd_seq_client_info_alloca(&client);
    snd_seq_port_info_alloca(&port);
    if (const int err = snd_seq_get_any_client_info(seq_, target.client, client); err < 0) {
      return std::unexpected(seq_error("cannot query the MIDI client", err));
    }
    if (const int err = snd_seq_get_any_port_info(seq_, target.client, target.port, port); err < 0) {
      return std::unexpected(seq_error("cannot query the MIDI port", err));
    }
    return fmt::format("{}:{} {}:{}", snd_seq_client_info_get_name(client), snd_seq_port_info_get_name(port),
                       target.client, target.port);
  }

  // Creates a port that others can read and subscribe to, subscribes the target to it, then makes
  // the encoder; each failure undoes the earlier steps in reverse order. On success the handle
  // moves into the connection and this client is left holding nullptr.
  Result<std::unique_ptr<MidiConnection>> connect(const MidiPort& target, std::string_view port_name) override {
    const std::string name(port_name);
    const int port = snd_seq_create_simple_port(seq_, name.c_str(), SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ,
                                                SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
    if (port < 0) return std::unexpected(seq_error("cannot create the MIDI output port", port));
    if (const int err = snd_seq_connect_to(seq_, port, target.client, target.port); err < 0) {
      snd_seq_delete_simple_port(seq_, port);
      return std::unexpected(seq_error("cannot connect to the MIDI port", err));
    }
    snd_midi_event_t* encoder = nullptr;
    if (const int err = snd_midi_event_new(kEncoderBufferBytes, &encoder); err < 0) {
      snd_seq_disconnect_to(seq_, port, target.client, target.port);
      snd_seq_delete_simple_port(seq_, port);
      return std::unexpected(seq_error("cannot create the MIDI event encoder", err));
    }
    return std::make_unique<AlsaSeqConnection>(std::exchange(seq_, nullptr), port, encoder);
  }

 private:
  snd_seq_t* seq_;
};

class AlsaSequencer final : public MidiBackend {
 public:
  // Opens the default sequencer for output only, in blocking mode, then names the client.
  Result<std::unique_ptr<MidiOutputClient>> create_output(std::string_view client_name) override {
    snd_seq_t* seq = nullptr;
    if (const int err = snd_seq_open(&seq, "default", SND_SEQ_OPEN_OUTPUT, 0); err < 0) {
      return std::unexpected(seq_error("cannot open the ALSA sequencer", err));
    }
    // Wrapped before naming, so a naming failure closes the handle through the client's
    // destructor.
    auto client = std::make_unique<AlsaSeqClient>(seq);
    const std::string name(client_name);
    if (const int err = snd_seq_set_client_name(seq, name.c_str()); err < 0) {
      return std::unexpected(seq_error("cannot name the ALSA sequencer client", err));
    }
    return client;
  }
};

}  // namespace

// One backend for the whole process, built on the first call.
MidiBackend& alsa_sequencer() {
  static AlsaSequencer sequencer;
  return sequencer;
}

}  // namespace morvane::audio
