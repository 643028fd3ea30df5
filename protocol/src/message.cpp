// The message header, the byte bodies and the two entry points
// encode_message / decode_message_body.
#include "morvane/protocol/message.hpp"

#include "wire.hpp"

#include <fmt/format.h>

#include <array>
#include <string_view>

namespace morvane::protocol {

std::string MessageType::debug() const {
  static constexpr std::array<std::string_view, 11> kNames = {
      "Base", "CodecHeader", "WireChunk", "ServerSettings", "Time", "Hello",
      "StreamTags", "ClientInfo", "Error", "Custom", "Unknown"};
  // The names are indexed by the kind's numeric value, so their order must follow the enumerators'
  // order.
  const auto name = kNames[static_cast<std::size_t>(kind_)];
  // Only these two kinds add the stored id_ in parentheses, the form "Custom(id)".
  if (kind_ == Kind::Custom || kind_ == Kind::Unknown) return fmt::format("{}({})", name, id_);
  return std::string(name);
}

namespace {

// Seconds at p and microseconds at p + 4, each a 4-byte signed value.
Timeval get_timeval(const std::uint8_t* p) noexcept { return Timeval{wire::get_i32(p), wire::get_i32(p + 4)}; }

void put_timeval(std::vector<std::uint8_t>& out, const Timeval& t) {
  wire::put_i32(out, t.sec);
  wire::put_i32(out, t.usec);
}

}  // namespace

// The header is a fixed block: type at 0, id at 2, refers_to at 4, sent at 6, received at 14, size
// at 22, WIRE_SIZE bytes in all.
ProtocolResult<BaseMessage> BaseMessage::read(Cursor& reader) {
  if (reader.size() < WIRE_SIZE) {
    // On short input the cursor is emptied, so a later read cannot start inside the partial
    // header.
    reader = reader.last(0);
    return std::unexpected(ProtocolError::end_of_input());
  }
  const std::uint8_t* p = reader.data();
  BaseMessage m;
  m.message_type = MessageType::from_wire(wire::get_u16(p));
  m.id = wire::get_u16(p + 2);
  m.refers_to = wire::get_u16(p + 4);
  m.sent = get_timeval(p + 6);
  m.received = get_timeval(p + 14);
  m.size = wire::get_u32(p + 22);
  // Only the header is consumed; `size` is recorded but the body is left in the cursor for the
  // caller.
  reader = reader.subspan(WIRE_SIZE);
  return m;
}

namespace {

// The 26 header bytes written at `p`, the mirror of BaseMessage::read.
void store_header(const BaseMessage& h, std::uint8_t* p) noexcept {
  wire::store_u16(p, h.message_type.wire_id());
  wire::store_u16(p + 2, h.id);
  wire::store_u16(p + 4, h.refers_to);
  // The signed seconds and microseconds are written as their bit pattern, which get_i32 turns back
  // into the same signed value.
  wire::store_u32(p + 6, static_cast<std::uint32_t>(h.sent.sec));
  wire::store_u32(p + 10, static_cast<std::uint32_t>(h.sent.usec));
  wire::store_u32(p + 14, static_cast<std::uint32_t>(h.received.sec));
  wire::store_u32(p + 18, static_cast<std::uint32_t>(h.received.usec));
  wire::store_u32(p + 22, h.size);
}

}  // namespace

ProtocolResult<void> BaseMessage::write(std::vector<std::uint8_t>& out) const {
  const std::size_t at = out.size();
  // The header's room is added first and then filled in place.
  out.resize(at + WIRE_SIZE);
  store_header(*this, out.data() + at);
  return {};
}

ProtocolResult<Timeval> read_time(Cursor& reader) {
  // A Timeval takes 8 bytes; fewer empties the cursor as the header read does.
  if (reader.size() < 8) {
    reader = reader.last(0);
    return std::unexpected(ProtocolError::end_of_input());
  }
  const Timeval t = get_timeval(reader.data());
  reader = reader.subspan(8);
  return t;
}

ProtocolResult<CodecHeader> CodecHeader::read(Cursor& reader) {
  // A string followed by a byte payload; the first read that fails decides the error.
  auto codec = read_string(reader);
  if (!codec) return std::unexpected(std::move(codec.error()));
  auto payload = read_bytes(reader);
  if (!payload) return std::unexpected(std::move(payload.error()));
  return CodecHeader{std::move(*codec), std::move(*payload)};
}

ProtocolResult<void> CodecHeader::write(std::vector<std::uint8_t>& out) const {
  const std::size_t start = out.size();
  auto r = write_string(out, codec);
  if (r) r = write_bytes(out, payload);
  // Truncating to `start` leaves `out` as it was before the call when either part fails.
  if (!r) out.resize(start);  // nothing appended on failure
  return r;
}

ProtocolResult<WireChunk> WireChunk::read(Cursor& reader) {
  auto timestamp = read_time(reader);
  if (!timestamp) return std::unexpected(std::move(timestamp.error()));
  auto payload = read_bytes(reader);
  if (!payload) return std::unexpected(std::move(payload.error()));
  return WireChunk{*timestamp, std::move(*payload)};
}

ProtocolResult<void> WireChunk::write(std::vector<std::uint8_t>& out) const {
  // The bound is checked before the timestamp goes out, so this refusal appends nothing.
  if (payload.size() > MAX_WIRE_LEN) return std::unexpected(ProtocolError::too_large(payload.size(), MAX_WIRE_LEN));
  put_timeval(out, timestamp);
  return write_bytes(out, payload);
}

ProtocolResult<ErrorMessage> ErrorMessage::read(Cursor& reader) {
  // A 4-byte code, then two strings; the members are assigned only once both strings have been
  // read.
  if (reader.size() < 4) {
    reader = reader.last(0);
    return std::unexpected(ProtocolError::end_of_input());
  }
  ErrorMessage e;
  e.code = wire::get_u32(reader.data());
  reader = reader.subspan(4);
  auto error = read_string(reader);
  if (!error) return std::unexpected(std::move(error.error()));
  auto message = read_string(reader);
  if (!message) return std::unexpected(std::move(message.error()));
  e.error = std::move(*error);
  e.message = std::move(*message);
  return e;
}

ProtocolResult<void> ErrorMessage::write(std::vector<std::uint8_t>& out) const {
  const std::size_t start = out.size();
  wire::put_u32(out, code);
  auto r = write_string(out, error);
  if (r) r = write_string(out, message);
  if (!r) out.resize(start);
  return r;
}

namespace {

// Visitor over MessageBody: a Timeval, Raw or Custom body is appended directly (raw bytes with no
// length prefix), and every other alternative uses its own write().
struct BodyWriter {
  std::vector<std::uint8_t>& out;
  ProtocolResult<void> operator()(const Timeval& t) const {
    put_timeval(out, t);
    return {};
  }
  ProtocolResult<void> operator()(const Raw& r) const {
    out.insert(out.end(), r.bytes.begin(), r.bytes.end());
    return {};
  }
  ProtocolResult<void> operator()(const Custom& c) const {
    out.insert(out.end(), c.bytes.begin(), c.bytes.end());
    return {};
  }
  template <class Body>
  ProtocolResult<void> operator()(const Body& b) const {
    return b.write(out);
  }
};

// Turns a typed read result into the body variant, passing a failure through unchanged.
template <class T>
ProtocolResult<MessageBody> as_body(ProtocolResult<T>&& r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return MessageBody(std::move(*r));
}

}  // namespace

namespace {

// Checks the body's length, sets header.size and writes the 26 header
// bytes over the first 26 of `frame`, which holds the body after them.
ProtocolResult<void> finish_frame(BaseMessage& header, std::vector<std::uint8_t>& frame) {
  // Both callers put WIRE_SIZE placeholder bytes in front of the body, so this subtraction cannot
  // wrap.
  const std::size_t body_len = frame.size() - BaseMessage::WIRE_SIZE;
  // The header's 32-bit size cannot describe 4 GiB or more: refuse rather
  // than write a wrapped size the peer would frame wrongly.
  if (body_len > MAX_WIRE_LEN) return std::unexpected(ProtocolError::too_large(body_len, MAX_WIRE_LEN));
  header.size = static_cast<std::uint32_t>(body_len);
  // The header is passed by reference, so the caller's header.size also ends up holding the body
  // length.
  store_header(header, frame.data());
  return {};
}

}  // namespace

// The body goes into its own buffer first; its length is only known after the visit, and it is
// then copied behind the header's placeholder.
ProtocolResult<std::vector<std::uint8_t>> encode_message(BaseMessage& header, const MessageBody& body) {
  std::vector<std::uint8_t> encoded;
  auto written = std::visit(BodyWriter{encoded}, body);
  if (!written) return std::unexpected(std::move(written.error()));
  // One buffer of exactly 26 + size bytes.
  std::vector<std::uint8_t> frame;
  frame.reserve(BaseMessage::WIRE_SIZE + encoded.size());
  // The zero bytes stand in for the header until finish_frame overwrites them.
  frame.resize(BaseMessage::WIRE_SIZE);
  frame.insert(frame.end(), encoded.begin(), encoded.end());
  if (auto finished = finish_frame(header, frame); !finished) return std::unexpected(std::move(finished.error()));
  return frame;
}

ProtocolResult<void> encode_message_into(BaseMessage& header, const MessageBody& body, std::vector<std::uint8_t>& frame) {
  // The header's place is kept at the front and filled in once the body's
  // length is known: the frame is built in place, without a copy.
  frame.assign(BaseMessage::WIRE_SIZE, 0);
  auto finished = std::visit(BodyWriter{frame}, body);
  if (finished) finished = finish_frame(header, frame);
  // A failed frame is emptied so no half-built message can be sent.
  if (!finished) frame.clear();
  return finished;
}

namespace {

// The body by the header's kind. Each case returns its own result: a
// failure is built only when there is one (its text is allocated).
ProtocolResult<MessageBody> decode_body(MessageType::Kind kind, std::span<const std::uint8_t> body) {
  using Kind = MessageType::Kind;
  Cursor reader = body;
  switch (kind) {
    case Kind::Base:
    case Kind::StreamTags:
    case Kind::Unknown:
      // These kinds are not parsed: their bytes are kept as they came.
      return MessageBody(Raw{std::vector<std::uint8_t>(body.begin(), body.end())});
    case Kind::Custom:
      return MessageBody(Custom{std::vector<std::uint8_t>(body.begin(), body.end())});
    case Kind::Time:
      return as_body(read_time(reader));
    case Kind::CodecHeader:
      return as_body(CodecHeader::read(reader));
    case Kind::WireChunk:
      return as_body(WireChunk::read(reader));
    case Kind::ServerSettings:
      return as_body(ServerSettings::read(reader));
    case Kind::Hello:
      return as_body(Hello::read(reader));
    case Kind::ClientInfo:
      return as_body(ClientInfo::read(reader));
    case Kind::Error:
      return as_body(ErrorMessage::read(reader));
  }
  // Reached only for a value outside the listed enumerators; it is reported as end of input.
  return std::unexpected(ProtocolError::end_of_input());
}

}  // namespace

ProtocolResult<Message> decode_message_body(const BaseMessage& header, std::span<const std::uint8_t> body) {
  ProtocolResult<MessageBody> decoded = decode_body(header.message_type.kind(), body);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  // The header is stored with the decoded body, so the caller keeps its id and timestamps.
  return Message{std::move(*decoded), header};
}

}  // namespace morvane::protocol
