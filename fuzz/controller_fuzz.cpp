// Fuzzes the controller's handling of received messages: a sequence of
// messages, each a 16-bit wire type id, the sent and received time stamps
// and a 16-bit length-prefixed body, decoded as the connection decodes it
// and handed to Controller::handle_message, as during a connection (codec
// headers set up decoders and streams, chunks are decoded into the stream,
// time replies feed the time provider, settings and custom messages become
// events). A failed handling ends the "connection" as the engine does: the
// decoder is released and the next message starts over.
#include "../client/src/controller.hpp"
#include "fuzz_input.hpp"

#include <cstdlib>
#include <memory>

using namespace morvane::client;
using morvane::fuzz::FuzzInput;
namespace protocol = morvane::protocol;

namespace {

constexpr int kMaxMessages = 64;

protocol::Timeval take_timeval(FuzzInput& in) {
  return protocol::Timeval{in.take<std::int32_t>(), in.take<std::int32_t>()};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return morvane::fuzz::silence_logging(); }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  auto [event_tx, event_rx] = make_channel<ClientEvent>(8);
  auto [command_tx, command_rx] = make_channel<ClientCommand>(8);
  auto [samples_tx, samples_rx] = make_channel<AudioSamples>(8);
  ClientSettings settings;
  settings.encryption_psk = "fuzzing pre-shared key";
  settings.latency = in.take<std::int16_t>();
  auto time_provider = std::make_shared<Guarded<TimeProvider>>();
  auto stream = std::make_shared<Guarded<Stream>>(protocol::SampleFormat{48000, 16, 2}, false);
  auto controller = Controller::create(settings, event_tx, std::move(command_rx), samples_tx, time_provider, stream,
                                       ClientTiming{});
  if (!controller) std::abort();

  for (int i = 0; i < kMaxMessages && !in.empty(); ++i) {
    protocol::BaseMessage header;
    header.message_type = protocol::MessageType::from_wire(in.take<std::uint16_t>());
    header.sent = take_timeval(in);
    header.received = take_timeval(in);
    const auto body = in.take_record();
    header.size = static_cast<std::uint32_t>(body.size());
    auto message = protocol::decode_message_body(header, body);
    if (!message) continue;  // the connection reports it and ends; nothing reaches the controller
    if (!(*controller)->handle_message(std::move(*message))) (*controller)->disconnect();
    while (event_rx.try_receive()) {
    }
    while (samples_rx.try_receive()) {
    }
  }
  return 0;
}
