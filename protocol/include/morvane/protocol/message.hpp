// Frames of the server link: the 26-byte header, the message kinds, the
// typed body, and the two entry points that turn a body into bytes and back.
//
// A frame is a BaseMessage header followed by exactly `size` body bytes. The
// header's message_type says how the body is read. Every function here is a
// pure function of its arguments: no state, no sockets. Decoding never aborts
// on input from the wire; every short, over-long or malformed body becomes a
// ProtocolError.
#pragma once

#include "morvane/error.hpp"
#include "morvane/protocol/clock.hpp"
#include "morvane/protocol/json_bodies.hpp"
#include "morvane/protocol/protocol_error.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace morvane::protocol {

// The kind of a message and its 16-bit wire id. Custom and Unknown carry
// their id; the other kinds have a fixed one (Base 0 .. Error 8).
class MessageType {
 public:
  enum class Kind : std::uint8_t {
    Base = 0,
    CodecHeader = 1,
    WireChunk = 2,
    ServerSettings = 3,
    Time = 4,
    Hello = 5,
    StreamTags = 6,
    ClientInfo = 7,
    Error = 8,
    Custom = 9,
    Unknown = 10,
  };

  constexpr MessageType() noexcept = default;
  // A fixed kind (Base .. Error). For Custom and Unknown use custom()/unknown().
  constexpr MessageType(Kind kind) noexcept  // NOLINT: implicit on purpose
      : kind_(kind), id_(kind <= Kind::Error ? static_cast<std::uint16_t>(kind) : 0) {}
  static constexpr MessageType custom(std::uint16_t id) noexcept { return MessageType(Kind::Custom, id); }
  static constexpr MessageType unknown(std::uint16_t id) noexcept { return MessageType(Kind::Unknown, id); }

  // Reading: ids 0..8 give their kind, every id from 9 up gives Custom(id).
  static constexpr MessageType from_wire(std::uint16_t id) noexcept {
    return id <= 8 ? MessageType(static_cast<Kind>(id)) : custom(id);
  }
  // Writing: a fixed kind's own id, or the id Custom/Unknown carry (whatever it is).
  [[nodiscard]] constexpr std::uint16_t wire_id() const noexcept { return id_; }
  [[nodiscard]] constexpr Kind kind() const noexcept { return kind_; }

  // "Base", "CodecHeader", ..., "Error", "Custom(14)", "Unknown(20)".
  [[nodiscard]] std::string debug() const;

  friend constexpr bool operator==(const MessageType&, const MessageType&) = default;

 private:
  constexpr MessageType(Kind kind, std::uint16_t id) noexcept : kind_(kind), id_(id) {}
  Kind kind_ = Kind::Base;
  std::uint16_t id_ = 0;
};

// The header of every message, 26 bytes little-endian on the wire:
// message_type(2) id(2) refers_to(2) sent(8) received(8) size(4).
struct BaseMessage {
  static constexpr std::size_t WIRE_SIZE = 26;

  MessageType message_type;
  std::uint16_t id = 0;         // message id (the client sends 0)
  std::uint16_t refers_to = 0;  // id of the message this one answers (0)
  Timeval sent;                 // protocol clock at sending
  Timeval received;             // set by the receiver right after reading the header
  std::uint32_t size = 0;       // body length in bytes, set by encode_message

  // Consumes 26 bytes from the front of `reader`. With fewer left, the reader
  // is moved to its end and the end-of-input Io error returned.
  static ProtocolResult<BaseMessage> read(Cursor& reader);
  // Appends the 26 header bytes. Writing to memory never fails.
  ProtocolResult<void> write(std::vector<std::uint8_t>& out) const;

  friend bool operator==(const BaseMessage&, const BaseMessage&) = default;
};

// Names the stream's codec and carries the codec's own header bytes.
// Wire: text field `codec`, then byte field `payload`.
struct CodecHeader {
  std::string codec;
  std::vector<std::uint8_t> payload;

  static ProtocolResult<CodecHeader> read(Cursor& reader);
  // Fails only for a field of 4 GiB or more (PayloadTooLarge); nothing is
  // appended then.
  ProtocolResult<void> write(std::vector<std::uint8_t>& out) const;
  friend bool operator==(const CodecHeader&, const CodecHeader&) = default;
};

// One encoded audio chunk and the server time of its first sample.
// Wire: sec(4) usec(4), then byte field `payload`.
struct WireChunk {
  Timeval timestamp;
  std::vector<std::uint8_t> payload;

  static ProtocolResult<WireChunk> read(Cursor& reader);
  ProtocolResult<void> write(std::vector<std::uint8_t>& out) const;
  friend bool operator==(const WireChunk&, const WireChunk&) = default;
};

// An error reported by the server. Wire: code(4), text field `error`, text
// field `message`.
struct ErrorMessage {
  std::uint32_t code = 0;
  std::string error;    // shown to the user
  std::string message;  // read, never shown

  static ProtocolResult<ErrorMessage> read(Cursor& reader);
  ProtocolResult<void> write(std::vector<std::uint8_t>& out) const;
  friend bool operator==(const ErrorMessage&, const ErrorMessage&) = default;
};

// The 8-byte body of a Time message: sec(4) usec(4). Extra bytes are ignored.
ProtocolResult<Timeval> read_time(Cursor& reader);

// Body bytes of a Base, StreamTags or Unknown message, as they are.
struct Raw {
  std::vector<std::uint8_t> bytes;
  friend bool operator==(const Raw&, const Raw&) = default;
};

// Body bytes of a Custom message (kinds in custom.hpp), as they are.
struct Custom {
  std::vector<std::uint8_t> bytes;
  friend bool operator==(const Custom&, const Custom&) = default;
};

// The typed body of a message, in this order: Time, Hello, ServerSettings,
// CodecHeader, WireChunk, ClientInfo, Error, Raw, Custom.
using MessageBody =
    std::variant<Timeval, Hello, ServerSettings, CodecHeader, WireChunk, ClientInfo, ErrorMessage, Raw, Custom>;

// One decoded message: its body and a copy of the header it was read with.
struct Message {
  MessageBody body;
  BaseMessage base;
};

// The frame for `body` under `header`: the body is encoded alone, then
// header.size is set to its length and one buffer of exactly 26 + size bytes
// is returned. The caller pairs message_type and body; nothing is derived.
// On failure (a body or field of 4 GiB or more) the header is unchanged.
ProtocolResult<std::vector<std::uint8_t>> encode_message(BaseMessage& header, const MessageBody& body);
// The same frame written into `frame`, which is replaced; its capacity is
// kept, so a sender that reuses one buffer allocates only when a frame
// outgrows every earlier one. On failure `frame` is left empty and the
// header unchanged.
ProtocolResult<void> encode_message_into(BaseMessage& header, const MessageBody& body, std::vector<std::uint8_t>& frame);

// Reads the body by the header's message_type. Bytes after those the body
// reader consumed are ignored; body.size() is not compared with header.size.
ProtocolResult<Message> decode_message_body(const BaseMessage& header, std::span<const std::uint8_t> body);

}  // namespace morvane::protocol
