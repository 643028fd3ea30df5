// Fuzzes decode_message_body over every wire type id: the first two input
// bytes choose the id, the rest is the body. A decoded message must encode
// again, and the re-encoded body must decode to the same message.
#include "morvane/protocol/message.hpp"

#include <cstdint>
#include <cstdlib>
#include <span>

using namespace morvane::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const auto id = static_cast<std::uint16_t>(data[0] | (data[1] << 8));
  const std::span<const std::uint8_t> body(data + 2, size - 2);

  // The header as the receiver reads it, and once more as an Unknown kind.
  BaseMessage header;
  header.message_type = MessageType::from_wire(id);
  header.size = static_cast<std::uint32_t>(body.size());
  auto message = decode_message_body(header, body);
  BaseMessage unknown = header;
  unknown.message_type = MessageType::unknown(id);
  (void)decode_message_body(unknown, body);

  // The header reader over the same bytes.
  Cursor reader(data, size);
  (void)BaseMessage::read(reader);

  if (!message) {
    (void)message.error().display();
    return 0;
  }
  BaseMessage again = message->base;
  auto frame = encode_message(again, message->body);
  if (!frame) std::abort();
  auto round = decode_message_body(again, std::span(*frame).subspan(BaseMessage::WIRE_SIZE));
  if (!round || !(round->body == message->body)) std::abort();
  return 0;
}
