// Frames byte for byte: the header, every message kind, the byte bodies and
// the length-prefixed fields, against byte vectors written out here.
#include "morvane/protocol/message.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using namespace morvane::protocol;
using Bytes = std::vector<std::uint8_t>;
using Kind = MessageType::Kind;

// "04 00 ff" -> {0x04, 0x00, 0xff}
Bytes hex(std::string_view text) {
  // Decodes pairs of hex digits into bytes and ignores every other character, so spaces may
  // separate bytes freely; a byte is pushed only once its second digit arrives, so an odd trailing
  // digit is dropped.
  Bytes out;
  int nibble = -1;
  for (const char c : text) {
    int v = -1;
    if (c >= '0' && c <= '9') v = c - '0';
    if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    // A non-hex character does not reset a pending high nibble, so "0 4" still yields 0x04.
    if (v < 0) continue;
    if (nibble < 0) {
      nibble = v;
    } else {
      // The first digit of a pair is the high nibble: "ff" gives 15 * 16 + 15 = 255.
      out.push_back(static_cast<std::uint8_t>(nibble * 16 + v));
      nibble = -1;
    }
  }
  return out;
}

// Copies the characters as raw bytes, with no length prefix and no terminator.
Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Joins byte vectors in the order given, so expected frames can be built from header, prefix and
// body pieces.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A 4-byte little-endian length prefix, built by hand.
Bytes le32(std::uint32_t n) {
  // Least significant byte first: le32(27) gives 1b 00 00 00, the same prefix the ClientInfo
  // golden frame writes out by hand for its 27-character text.
  return {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n >> 16),
          static_cast<std::uint8_t>(n >> 24)};
}

// Display text every short read is expected to produce, whether the header, a fixed-size field or
// a length-prefixed field runs out.
const char* kEof = "I/O error: failed to fill whole buffer";

// Gives each header field a distinct value so a misplaced field shows up in the encoded bytes;
// size is left as it is because the encoders overwrite it.
BaseMessage header(MessageType type) {
  BaseMessage h;
  h.message_type = type;
  h.id = 0x0102;
  h.refers_to = 0x0304;
  // A negative microsecond part checks that the signed field is written as ff ff ff ff rather than
  // refused.
  h.sent = Timeval{0x11223344, -1};
  h.received = Timeval{5, 6};
  return h;
}

TEST(BaseMessage, ReadsAndWritesTheTwentySixBytesInWireOrder) {
  // Per the expectations below, type, id and refers_to take 2 bytes each, sent and received take
  // two 4-byte halves each, and the body size takes 4, all little-endian, 26 bytes in all; the
  // trailing aa checks that reading stops after them.
  const Bytes wire = hex("04 00 02 01 04 03 44 33 22 11 ff ff ff ff 05 00 00 00 06 00 00 00 08 00 00 00 aa");
  Cursor reader = wire;
  auto h = BaseMessage::read(reader);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->message_type, MessageType(Kind::Time));
  EXPECT_EQ(h->id, 0x0102);
  EXPECT_EQ(h->refers_to, 0x0304);
  EXPECT_EQ(h->sent, (Timeval{0x11223344, -1}));
  EXPECT_EQ(h->received, (Timeval{5, 6}));
  EXPECT_EQ(h->size, 8U);
  EXPECT_EQ(reader.size(), 1U);  // exactly 26 consumed

  // Writing emits only the 26 header bytes, without the extra byte that followed in the input.
  Bytes out;
  ASSERT_TRUE(h->write(out));
  EXPECT_EQ(out, Bytes(wire.begin(), wire.begin() + 26));
}

TEST(BaseMessage, ShortHeaderFailsAndMovesTheReaderToItsEnd) {
  // One byte short of a full header, so the read must fail as end of input rather than return a
  // partial header.
  const Bytes wire(25, 0);
  Cursor reader = wire;
  auto h = BaseMessage::read(reader);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().kind, ProtocolError::Kind::Io);
  EXPECT_EQ(h.error().display(), kEof);
  // A failed read still consumes what was there, leaving the cursor empty.
  EXPECT_TRUE(reader.empty());
}

TEST(MessageType, WireIdsReadAndWriteAsSpecified) {
  struct Case {
    std::uint16_t wire;
    const char* debug;
  };
  // Ids 0 to 8 read as named kinds, and any other id up to 65535 reads as Custom with the id kept;
  // writing gives back the same two bytes in every case.
  const Case cases[] = {{0, "Base"},         {1, "CodecHeader"}, {2, "WireChunk"},     {3, "ServerSettings"},
                        {4, "Time"},         {5, "Hello"},       {6, "StreamTags"},    {7, "ClientInfo"},
                        {8, "Error"},        {9, "Custom(9)"},   {14, "Custom(14)"},   {65535, "Custom(65535)"}};
  for (const auto& c : cases) {
    // Each input is the 2-byte little-endian id followed by 24 zero bytes, which makes a full
    // header with body size 0.
    Bytes wire = cat({le32(c.wire).size() ? Bytes{static_cast<std::uint8_t>(c.wire), static_cast<std::uint8_t>(c.wire >> 8)} : Bytes{},
                      Bytes(24, 0)});
    Cursor reader = wire;
    auto h = BaseMessage::read(reader);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->message_type.debug(), c.debug);
    EXPECT_EQ(h->message_type.wire_id(), c.wire);
    Bytes out;
    ASSERT_TRUE(h->write(out));
    // Round trip: the written header must equal the input byte for byte.
    EXPECT_EQ(out, wire) << c.debug;
  }
}

TEST(MessageType, CarriedIdsAreWrittenWhateverTheirValue) {
  struct Case {
    MessageType type;
    const char* written_le;
    const char* debug;
    const char* read_back;
  };
  // A carried id is written even when it clashes with a named kind: custom(5) writes 05 00 and
  // reads back as Hello, and unknown(20) reads back as Custom(20).
  const Case cases[] = {
      {MessageType::unknown(20), "14 00", "Unknown(20)", "Custom(20)"},
      {MessageType::custom(5), "05 00", "Custom(5)", "Hello"},
      {MessageType::custom(9), "09 00", "Custom(9)", "Custom(9)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.type.debug(), c.debug);
    BaseMessage h;
    h.message_type = c.type;
    Bytes out;
    ASSERT_TRUE(h.write(out));
    // Only the first two bytes, the type id, are compared; the rest of the default header is not
    // checked.
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 2), hex(c.written_le));
    Cursor reader = out;
    EXPECT_EQ(BaseMessage::read(reader)->message_type.debug(), c.read_back);
  }
}

// One message kind with its body value and the body bytes expected after the 26-byte header.
struct Golden {
  const char* name;
  MessageType type;
  MessageBody body;
  Bytes body_bytes;  // from the layouts, written out by hand
};

std::vector<Golden> golden_frames() {
  // The member order must match the order in which the encoder writes Hello fields, because the
  // encoded bytes are compared exactly with this text.
  const std::string hello_json =
      R"({"MAC":"00:11:22:33:44:55","HostName":"kitchen","Version":"0.27.0","ClientName":"Morvane","OS":"Linux",)"
      R"("Arch":"aarch64","Instance":1,"ID":"00:11:22:33:44:55","CorvStreamProtocolVersion":2,)"
      R"("Auth":{"scheme":"Basic","param":"dXNlcjpwYXNz"}})";
  Hello hello;
  hello.mac = "00:11:22:33:44:55";
  hello.host_name = "kitchen";
  hello.version = "0.27.0";
  hello.client_name = "Morvane";
  hello.os = "Linux";
  hello.arch = "aarch64";
  hello.instance = 1;
  hello.id = "00:11:22:33:44:55";
  hello.corv_stream_protocol_version = 2;
  hello.auth = Auth{"Basic", "dXNlcjpwYXNz"};

  // A negative latency and a volume of 65535 check that these numbers reach the text exactly as
  // given.
  const std::string settings_json = R"({"bufferMs":1000,"latency":-20,"volume":65535,"muted":true})";
  const std::string info_json = R"({"volume":42,"muted":false})";

  // The payload holds bytes 0 to 41, so a reordered or truncated copy would not match.
  Bytes flac_payload(42);
  for (std::size_t i = 0; i < flac_payload.size(); ++i) flac_payload[i] = static_cast<std::uint8_t>(i);

  // Body layouts in this table: Time is two 4-byte halves; the JSON kinds are a 4-byte length
  // followed by the text; CodecHeader is two length-prefixed fields; WireChunk is a timestamp, a
  // 4-byte length and the payload; Error is a 4-byte code followed by two length-prefixed texts;
  // Raw and Custom bodies are their bytes with no prefix.
  return {
      {"Time", Kind::Time, Timeval{3000, 123}, hex("b8 0b 00 00 7b 00 00 00")},
      {"Hello", Kind::Hello, hello, cat({le32(static_cast<std::uint32_t>(hello_json.size())), text_bytes(hello_json)})},
      {"ServerSettings", Kind::ServerSettings, ServerSettings{1000, -20, 65535, true},
       cat({le32(static_cast<std::uint32_t>(settings_json.size())), text_bytes(settings_json)})},
      {"ClientInfo", Kind::ClientInfo, ClientInfo{42, false}, cat({hex("1b 00 00 00"), text_bytes(info_json)})},
      {"CodecHeader", Kind::CodecHeader, CodecHeader{"flac", flac_payload},
       cat({hex("04 00 00 00"), text_bytes("flac"), hex("2a 00 00 00"), flac_payload})},
      {"WireChunk", Kind::WireChunk, WireChunk{Timeval{-1, 999999}, {0xde, 0xad}},
       hex("ff ff ff ff 3f 42 0f 00 02 00 00 00 de ad")},
      {"WireChunkEmpty", Kind::WireChunk, WireChunk{Timeval{7, 0}, {}}, hex("07 00 00 00 00 00 00 00 00 00 00 00")},
      {"Error", Kind::Error, ErrorMessage{401, "Unauthorized", "bad key"},
       cat({hex("91 01 00 00 0c 00 00 00"), text_bytes("Unauthorized"), hex("07 00 00 00"), text_bytes("bad key")})},
      {"Base", Kind::Base, Raw{{1, 2, 3}}, hex("01 02 03")},
      {"StreamTags", Kind::StreamTags, Raw{text_bytes("{\"x\":1}")}, text_bytes("{\"x\":1}")},
      {"CustomEmpty", MessageType::custom(15), Custom{{}}, {}},
      {"Custom", MessageType::custom(12), Custom{{0xe8, 0x03}}, hex("e8 03")},
  };
}

TEST(Frames, EveryKindEncodesAndDecodesAgainstGoldenBytes) {
  for (const auto& g : golden_frames()) {
    SCOPED_TRACE(g.name);
    BaseMessage h = header(g.type);
    // encode_message returns the whole frame and stores the body length in h.size, which the check
    // further down relies on.
    auto frame = encode_message(h, g.body);
    ASSERT_TRUE(frame);
    const auto size = static_cast<std::uint32_t>(g.body_bytes.size());
    // The id is taken from the type itself, so custom ids also land in the first two bytes.
    Bytes type_le = {static_cast<std::uint8_t>(g.type.wire_id()), static_cast<std::uint8_t>(g.type.wire_id() >> 8)};
    // The expected frame is the header() bytes with the size field set to the body length,
    // followed by the body.
    Bytes expected = cat({type_le, hex("02 01 04 03 44 33 22 11 ff ff ff ff 05 00 00 00 06 00 00 00"), le32(size),
                          g.body_bytes});
    EXPECT_EQ(*frame, expected);
    EXPECT_EQ(h.size, size);
    EXPECT_EQ(frame->capacity(), frame->size());  // one allocation of exactly 26 + size

    // The header's type selects the body layout, and the decoded message must carry that header
    // unchanged.
    auto decoded = decode_message_body(h, g.body_bytes);
    ASSERT_TRUE(decoded) << decoded.error().display();
    EXPECT_EQ(decoded->body, g.body);
    EXPECT_EQ(decoded->base, h);
  }
}

// Writing into a reused buffer gives the same frames, whatever the buffer
// held before (a longer frame, a shorter one), and keeps its capacity.
TEST(Frames, EncodingIntoAReusedBufferGivesTheSameFrames) {
  // The buffer is filled with 0xEE and is longer than any golden frame, so leftover bytes past a
  // new frame would cause a mismatch.
  std::vector<std::uint8_t> reused(4096, 0xEE);
  const std::size_t capacity = reused.capacity();
  for (const auto& g : golden_frames()) {
    SCOPED_TRACE(g.name);
    BaseMessage expected_header = header(g.type);
    auto expected = encode_message(expected_header, g.body);
    ASSERT_TRUE(expected);
    BaseMessage h = header(g.type);
    // A stale size must be overwritten, leaving the header equal to the one a fresh encode
    // produces.
    h.size = 999;
    ASSERT_TRUE(encode_message_into(h, g.body, reused));
    EXPECT_EQ(reused, *expected);
    EXPECT_EQ(h, expected_header);
    // Shrinking the buffer to each frame must keep its storage size.
    EXPECT_EQ(reused.capacity(), capacity);
  }
}

TEST(Frames, EncodingSetsTheSizeWhateverTheHeaderHeld) {
  // A custom type 13 with a 3-byte body gives a frame of 26 + 3 = 29 bytes, with 03 00 00 00 in
  // the size field at offsets 22 to 25.
  BaseMessage h = header(MessageType::custom(13));
  h.size = 999;
  auto frame = encode_message(h, Custom{{1, 2, 3}});
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->size(), 29U);
  EXPECT_EQ(h.size, 3U);
  EXPECT_EQ(Bytes(frame->begin() + 22, frame->begin() + 26), hex("03 00 00 00"));
}

TEST(Frames, AnUnknownHeaderDecodesItsBodyAsRaw) {
  // An unknown id has no layout, so the body bytes are kept as they are.
  auto m = decode_message_body(header(MessageType::unknown(20)), hex("05 06"));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->body, MessageBody(Raw{{5, 6}}));
}

TEST(Frames, BytesAfterTheLastFieldAreIgnored) {
  struct Case {
    const char* name;
    MessageType type;
    Bytes body;
    MessageBody expected;
  };
  const std::string info = R"({"volume":7,"muted":true})";
  // Each body carries extra bytes after its last field: four after a complete Time, two after the
  // one-byte codec payload, three after the ClientInfo text and one after the ServerSettings text.
  // A JSON text is read only as far as its length prefix says.
  const Case cases[] = {
      {"Time of 12 bytes", Kind::Time, hex("01 00 00 00 02 00 00 00 ff ff ff ff"), Timeval{1, 2}},
      {"CodecHeader", Kind::CodecHeader, hex("04 00 00 00 6f 70 75 73 01 00 00 00 aa bb cc"),
       CodecHeader{"opus", {0xaa}}},
      {"ClientInfo", Kind::ClientInfo,
       cat({le32(static_cast<std::uint32_t>(info.size())), text_bytes(info), hex("00 01 02")}), ClientInfo{7, true}},
      {"ServerSettings", Kind::ServerSettings,
       cat({hex("37 00 00 00"), text_bytes(R"({"bufferMs":500,"latency":0,"volume":100,"muted":false})"), hex("ff")}),
       ServerSettings{500, 0, 100, false}},
  };
  for (const auto& c : cases) {
    auto m = decode_message_body(header(c.type), c.body);
    ASSERT_TRUE(m) << c.name << ": " << m.error().display();
    EXPECT_EQ(m->body, c.expected) << c.name;
  }
}

TEST(Frames, ShortAndOverlongBodiesFailWithTheirTexts) {
  struct Case {
    const char* name;
    MessageType type;
    Bytes body;
    const char* display;
  };
  // Every truncation fails as end of input. A length above the 2097152-byte limit (01 00 20 00 is
  // 2097153) fails as too large from the prefix alone, even when no payload bytes follow. In the
  // cut-short Error case, code 1 and the one-byte text A are complete, but the second text
  // announces 5 bytes and only 2 remain.
  const Case cases[] = {
      {"empty CodecHeader", Kind::CodecHeader, {}, kEof},
      {"empty WireChunk", Kind::WireChunk, {}, kEof},
      {"empty Time", Kind::Time, {}, kEof},
      {"empty Error", Kind::Error, {}, kEof},
      {"empty Hello", Kind::Hello, {}, kEof},
      {"empty ServerSettings", Kind::ServerSettings, {}, kEof},
      {"empty ClientInfo", Kind::ClientInfo, {}, kEof},
      {"Time of 7 bytes", Kind::Time, Bytes(7, 0), kEof},
      {"WireChunk of 8 bytes", Kind::WireChunk, Bytes(8, 0), kEof},
      {"Error of 3 bytes", Kind::Error, Bytes(3, 0), kEof},
      {"Error with message cut short", Kind::Error, hex("01 00 00 00 01 00 00 00 41 05 00 00 00 42 43"), kEof},
      {"field announcing 10 with 9 left", Kind::CodecHeader, cat({hex("0a 00 00 00"), Bytes(9, 0x41)}), kEof},
      {"length prefix cut short", Kind::CodecHeader, hex("00 00 00"), kEof},
      {"payload length missing", Kind::CodecHeader, hex("00 00 00 00"), kEof},
      {"field above the limit", Kind::CodecHeader, hex("01 00 20 00"),
       "payload too large: 2097153 bytes exceeds maximum of 2097152"},
      {"chunk payload above the limit", Kind::WireChunk, hex("00 00 00 00 00 00 00 00 ff ff ff ff"),
       "payload too large: 4294967295 bytes exceeds maximum of 2097152"},
      {"JSON text above the limit", Kind::Hello, hex("01 00 20 00 7b"),
       "payload too large: 2097153 bytes exceeds maximum of 2097152"},
      {"JSON missing field", Kind::ClientInfo, cat({hex("0d 00 00 00"), text_bytes(R"({"volume":42})")}),
       "JSON payload error: missing field `muted` at line 1 column 13"},
  };
  for (const auto& c : cases) {
    auto m = decode_message_body(header(c.type), c.body);
    ASSERT_FALSE(m) << c.name;
    EXPECT_EQ(m.error().display(), c.display) << c.name;
  }
}

TEST(Fields, LengthsAtZeroAtTheLimitAndAbove) {
  // A zero length gives an empty field for both the byte reader and the text reader.
  Bytes zero = hex("00 00 00 00");
  Cursor r0 = zero;
  EXPECT_EQ(read_bytes(r0), Bytes{});
  Cursor r0s = zero;
  EXPECT_EQ(read_string(r0s), std::string());

  // 00 00 20 00 is 0x200000 = 2097152, exactly MAX_FIELD_LEN, which is accepted and consumes all
  // of the input.
  Bytes at_limit = cat({hex("00 00 20 00"), Bytes(MAX_FIELD_LEN, 0x5a)});
  Cursor r1 = at_limit;
  auto field = read_bytes(r1);
  ASSERT_TRUE(field);
  EXPECT_EQ(field->size(), 2'097'152U);
  EXPECT_TRUE(r1.empty());

  // One byte over the limit is refused.
  Bytes above = cat({hex("01 00 20 00"), Bytes(MAX_FIELD_LEN + 1, 0x5a)});
  Cursor r2 = above;
  auto refused = read_bytes(r2);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ProtocolError::too_large(2'097'153, 2'097'152));
  EXPECT_EQ(refused.error().display(), "payload too large: 2097153 bytes exceeds maximum of 2097152");
}

TEST(Fields, IllFormedUtf8InATextBecomesTheReplacementCharacter) {
  struct Case {
    Bytes field;
    std::string text;
  };
  // Bytes that do not form valid UTF-8 are replaced rather than refused: a lone c3 before ( gives
  // one replacement and the ( is kept, while an encoded surrogate gives one replacement per byte.
  const Case cases[] = {
      {hex("ff"), "\xEF\xBF\xBD"},
      {hex("61 c3 28 62"), "a\xEF\xBF\xBD(b"},
      {hex("e2 82"), "\xEF\xBF\xBD"},                      // truncated sequence: one replacement
      {hex("ed a0 80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: three
      {hex("f0 9f 8e b5"), "\xF0\x9F\x8E\xB5"},            // valid 4-byte sequence kept
  };
  for (const auto& c : cases) {
    // Each case gets its own length prefix, so read_string sees exactly the field bytes.
    Bytes wire = cat({le32(static_cast<std::uint32_t>(c.field.size())), c.field});
    Cursor r = wire;
    EXPECT_EQ(read_string(r), c.text);
  }
}

TEST(Fields, FourGibibytesOrMoreAreRefusedOnWriting) {
  // An address range of 4 GiB + 1 that is never touched: the writer must
  // refuse it from its length alone.
  const std::size_t length = (std::size_t{1} << 32);
  // Read-only anonymous pages mapped with MAP_NORESERVE reserve address space without committing
  // memory, so a span this long costs nothing while its bytes are never read.
  void* p = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) GTEST_SKIP() << "cannot reserve 4 GiB of address space";
  const std::span<const std::uint8_t> huge(static_cast<const std::uint8_t*>(p), length);
  // out starts with one byte so the test can check that a refused write appends nothing.
  Bytes out = {9};
  auto r = write_bytes(out, huge);
  ASSERT_FALSE(r);
  // The writing limit is the largest 4-byte length, one below the span length of 2^32.
  EXPECT_EQ(r.error().display(), "payload too large: 4294967296 bytes exceeds maximum of 4294967295");
  EXPECT_EQ(out, Bytes{9});
  auto s = write_string(out, std::string_view(static_cast<const char*>(p), length + 0));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind, ProtocolError::Kind::PayloadTooLarge);
  EXPECT_EQ(out, Bytes{9});
  ::munmap(p, length);
}

TEST(Fields, CodecHeaderWritesItsTwoFields) {
  Bytes out;
  // 4-byte prefix + 4 name bytes + 4-byte prefix + 42 payload bytes = 54.
  ASSERT_TRUE((CodecHeader{"flac", Bytes(42, 1)}.write(out)));
  EXPECT_EQ(out.size(), 54U);
}

TEST(Clock, TimevalFromMicrosecondsAndMonotonicNow) {
  // 3000000123 microseconds splits into 3000 seconds and 123 microseconds.
  EXPECT_EQ(Timeval::from_us(3'000'000'123), (Timeval{3000, 123}));
  EXPECT_EQ(Timeval::from_us(0), (Timeval{0, 0}));
  // now_us must be positive and must never go backwards across consecutive calls.
  std::int64_t previous = now_us();
  EXPECT_GT(previous, 0);
  for (int i = 0; i < 1000; ++i) {
    const std::int64_t t = now_us();
    EXPECT_GE(t, previous);
    previous = t;
  }
}

TEST(ProtocolError, ConvertsToTheProjectError) {
  // The conversion keeps the display text as the project error's message.
  morvane::Error e = ProtocolError::end_of_input();
  EXPECT_EQ(e.message(), kEof);
  EXPECT_EQ(ProtocolError::json("x at line 1 column 1").display(), "JSON payload error: x at line 1 column 1");
}

}  // namespace
