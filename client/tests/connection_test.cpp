// The connection's framing against the loopback test server: schemes,
// connect errors, header fields of sent frames, the body limit, the error
// contexts of a link that ends early, and the buffered reader's parsing of
// messages however the stream is cut into segments.
#include "../src/connection.hpp"
#include "support/loopback_server.hpp"
#include "support/run_on.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <numeric>
#include <thread>

namespace morvane::client {
namespace {

using namespace std::chrono_literals;
using protocol::MessageType;
using Kind = MessageType::Kind;

using test::run_on;

template <class T>
T run(asio::awaitable<T> op) {
  asio::io_context io;
  return run_on(io, std::move(op));
}

TEST(Connection, SchemesAreComparedExactly) {
  struct Case {
    std::string scheme;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"tcp", std::nullopt},
      {"ws", "websocket audio transport is not supported yet; use tcp:// for Corvella audio"},
      {"wss", "websocket audio transport is not supported yet; use tcp:// for Corvella audio"},
      {"WS", "unsupported scheme: WS"},
      {"TCP", "unsupported scheme: TCP"},
      {"", "unsupported scheme: "},
  };
  for (const auto& c : cases) {
    auto conn = Connection::create(c.scheme, "h", 1);
    if (!c.error) {
      EXPECT_TRUE(conn) << c.scheme;
    } else {
      ASSERT_FALSE(conn) << c.scheme;
      EXPECT_EQ(conn.error().message(), *c.error);
    }
  }
}

TEST(Connection, NotConnectedBeforeTheFirstConnect) {
  Connection conn = Connection::new_tcp("127.0.0.1", 1);
  auto sent = run([&]() -> asio::awaitable<Result<void>> {
    const protocol::MessageBody body = protocol::Timeval{0, 0};
    co_return co_await conn.send(Kind::Time, body);
  }());
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), "not connected");
  auto got = conn.read_available();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "not connected");
}

TEST(Connection, ConnectFailureCarriesTheAddress) {
  const std::uint16_t port = test::unused_loopback_port();
  Connection conn = Connection::new_tcp("127.0.0.1", port);
  auto r = run(conn.connect());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), fmt::format("connecting to 127.0.0.1:{}", port));
  ASSERT_NE(r.error().cause(), nullptr);
  EXPECT_EQ(r.error().cause()->message(), "Connection refused");
}

// A bracketed address has its brackets removed before resolving, while
// the error text keeps the host as given.
TEST(Connection, BracketedHostConnects) {
  test::LoopbackServer server;
  asio::io_context io;
  Connection conn = Connection::new_tcp("[127.0.0.1]", server.port());
  auto r = run_on(io, conn.connect());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(server.accept(2s));
  conn.close();
}

struct Linked {
  asio::io_context io;
  test::LoopbackServer server;
  Connection conn = Connection::new_tcp("127.0.0.1", server.port());
  std::unique_ptr<test::ServerConnection> peer;
  Linked() {
    auto r = run_on(io, conn.connect());
    EXPECT_TRUE(r);
    peer = server.accept(2s);
    EXPECT_TRUE(peer);
  }
  ~Linked() { conn.close(); }
  Result<protocol::Message> recv() { return run_on(io, conn.recv()); }
  template <class T>
  T run(asio::awaitable<T> op) {
    return run_on(io, std::move(op));
  }
};

// Nagle's algorithm is off on every connected socket, the kernel's own
// view read back: frames are not held back waiting for acknowledgements.
TEST(Connection, EveryConnectSetsNoDelay) {
  Linked link;
  auto no_delay = [&]() {
    auto sock = link.conn.socket();
    EXPECT_TRUE(sock);
    int value = -1;
    socklen_t len = sizeof value;
    EXPECT_EQ(::getsockopt((*sock)->native_handle(), IPPROTO_TCP, TCP_NODELAY, &value, &len), 0);
    return value;
  };
  EXPECT_NE(no_delay(), 0);
  // A reconnect makes a new socket: it gets the option too.
  auto again = link.run(link.conn.connect());
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_NE(no_delay(), 0);
}

TEST(Connection, SentHeadersCarryZeroIdsAndAValidStamp) {
  Linked link;
  const std::int64_t before = protocol::now_us();
  auto sent = link.run([&]() -> asio::awaitable<Result<void>> {
    const protocol::MessageBody body = protocol::ClientInfo{55, false};
    co_return co_await link.conn.send(Kind::ClientInfo, body);
  }());
  ASSERT_TRUE(sent);
  auto frame = link.peer->receive(2s);
  ASSERT_TRUE(frame && frame->message);
  EXPECT_EQ(frame->header.message_type, MessageType(Kind::ClientInfo));
  EXPECT_EQ(frame->header.id, 0);
  EXPECT_EQ(frame->header.refers_to, 0);
  EXPECT_EQ(frame->header.received, (protocol::Timeval{0, 0}));
  EXPECT_GE(frame->header.sent.usec, 0);
  EXPECT_LE(frame->header.sent.usec, 999'999);
  EXPECT_GE(frame->header.sent.to_us(), before);
  EXPECT_EQ(std::get<protocol::ClientInfo>(frame->message->body), (protocol::ClientInfo{55, false}));
}

TEST(Connection, ReceiveStampsTheLocalTimeAndReadsEmptyBodies) {
  Linked link;
  link.peer->send(MessageType::custom(9), protocol::Custom{{}});
  const std::int64_t before = protocol::now_us();
  auto m = link.recv();
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(std::get<protocol::Custom>(m->body).bytes.size(), 0U);
  EXPECT_LE(m->base.received.to_us(), protocol::now_us());
  EXPECT_GE(m->base.received.to_us() + 2'000'000, before);
  // A JSON kind with an empty body fails to decode.
  link.peer->send_bytes(test::make_frame(Kind::ServerSettings, protocol::Raw{}));
  auto bad = link.recv();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "deserializing: I/O error: failed to fill whole buffer");
}

TEST(Connection, EndOfStreamContexts) {
  struct Case {
    std::string name;
    std::size_t bytes_before_close;  // of a frame with an 8-byte body
    std::string error;
  };
  const std::vector<Case> cases = {
      {"between messages", 0, "reading base message header"},
      {"inside the header", 10, "reading base message header"},
      {"inside the body", 30, "reading payload"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Linked link;
    const auto frame = test::make_frame(MessageType::custom(20), protocol::Custom{{1, 2, 3, 4, 5, 6, 7, 8}});
    link.peer->send_bytes(std::span(frame).first(c.bytes_before_close));
    link.peer->close();
    auto m = link.recv();
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message(), c.error);
    ASSERT_NE(m.error().cause(), nullptr);
    EXPECT_EQ(m.error().cause()->message(), "early eof");
  }
}

// The peer resets the link while nothing waits on the socket, so the event
// loop takes the reset's one readiness report with no operation to give it
// to. The first send then meets the reset; every later send must fail at
// once as well, not wait for a writability report a dead socket never
// raises again (a select loop stuck there never reads the end of stream).
TEST(Connection, SendsAfterAResetFailAtOnce) {
  Linked link;
  link.peer->reset();
  asio::steady_timer settle(link.io, 100ms);  // the loop polls the socket while it waits
  settle.async_wait([](const std::error_code&) {});
  link.io.restart();
  link.io.run();
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    std::optional<Result<void>> sent;
    asio::co_spawn(
        link.io,
        [&]() -> asio::awaitable<void> {
          const protocol::MessageBody body = protocol::ClientInfo{55, false};
          sent = co_await link.conn.send(Kind::ClientInfo, body);
        },
        [](std::exception_ptr e) {
          if (e) std::rethrow_exception(e);
        });
    link.io.restart();
    link.io.run_for(3s);
    ASSERT_TRUE(sent.has_value()) << "the send never ended";
    ASSERT_FALSE(*sent);
    EXPECT_EQ(sent->error().message(), "writing frame");
  }
  // The end of stream is still there for the next receive.
  auto m = link.recv();
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "reading base message header");
}

TEST(Connection, OversizeBodyRefusedBeforeReadingIt) {
  Linked link;
  auto frame = test::make_frame(MessageType::custom(20), protocol::Custom{{}});
  const std::uint32_t size = 2'097'153;
  for (int i = 0; i < 4; ++i) frame[22 + i] = static_cast<std::uint8_t>(size >> (8 * i));
  link.peer->send_bytes(frame);
  auto m = link.recv();
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "payload too large: 2097153 bytes");
}

TEST(Connection, TimedOutReceiveGivesNothing) {
  Linked link;
  auto r = link.run(link.conn.recv_with_timeout(30ms));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());
  // A message in slow pieces is still read whole by the next receive.
  const auto frame = test::make_frame(MessageType::custom(21), protocol::Custom{std::vector<std::uint8_t>(100, 3)});
  std::thread dribble([&] { link.peer->send_slowly(frame, 7, 2ms); });
  auto m = link.recv();
  dribble.join();
  ASSERT_TRUE(m);
  EXPECT_EQ(std::get<protocol::Custom>(m->body).bytes, std::vector<std::uint8_t>(100, 3));
}

// One stream of frames, written in different cuts: every message comes out
// whole, in order, whatever the segments (a header split in two, a body in
// many pieces, many messages per segment, bursts and bodies larger than
// the receive buffer).
struct StreamCut {
  std::string name;
  std::vector<std::size_t> cuts;  // offsets in the stream where a write ends (with a pause after it)
  std::size_t piece = 0;          // instead: writes of this many bytes, with a pause after each
};

std::vector<std::vector<std::uint8_t>> stream_frames(std::size_t repeat, std::size_t big_body) {
  std::vector<std::vector<std::uint8_t>> frames;
  for (std::size_t i = 0; i < repeat; ++i) {
    std::vector<std::uint8_t> pcm(3840);
    std::iota(pcm.begin(), pcm.end(), static_cast<std::uint8_t>(i));
    frames.push_back(test::make_frame(Kind::WireChunk, protocol::WireChunk{{static_cast<std::int32_t>(i), 5}, std::move(pcm)}));
    frames.push_back(test::make_frame(Kind::Time, protocol::Timeval{1, static_cast<std::int32_t>(i)}));
    frames.push_back(test::make_frame(MessageType::custom(9), protocol::Custom{{}}));
  }
  if (big_body > 0) {
    std::vector<std::uint8_t> bytes(big_body);
    std::iota(bytes.begin(), bytes.end(), std::uint8_t{3});
    frames.push_back(test::make_frame(MessageType::custom(12), protocol::Custom{std::move(bytes)}));
    frames.push_back(test::make_frame(Kind::Time, protocol::Timeval{2, 2}));
  }
  return frames;
}

void expect_stream_read_whole(const std::vector<std::vector<std::uint8_t>>& frames, const StreamCut& cut) {
  SCOPED_TRACE(cut.name);
  std::vector<std::uint8_t> stream;
  for (const auto& f : frames) stream.insert(stream.end(), f.begin(), f.end());
  Linked link;
  std::thread writer([&] {
    if (cut.piece > 0) {
      link.peer->send_slowly(stream, cut.piece, 1ms);
      return;
    }
    std::size_t from = 0;
    for (std::size_t to : cut.cuts) {
      link.peer->send_bytes(std::span(stream).subspan(from, to - from));
      from = to;
      std::this_thread::sleep_for(5ms);
    }
    link.peer->send_bytes(std::span(stream).subspan(from));
  });
  for (std::size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(i);
    auto m = link.recv();
    ASSERT_TRUE(m) << m.error().message();
    auto again = test::make_frame(m->base.message_type, m->body);
    EXPECT_EQ(again, frames[i]);
  }
  writer.join();
}

TEST(Connection, EveryCutOfTheStreamParsesWhole) {
  const auto frames = stream_frames(3, 0);
  const std::size_t chunk = frames[0].size(), time = frames[1].size(), empty = frames[2].size();
  const std::size_t round = chunk + time + empty;
  const std::vector<StreamCut> cuts = {
      {"all in one write", {}},
      {"header split in two", {10}},
      {"header split at its last byte", {25}},
      {"at each header's end", {26, chunk + 26, chunk + time + 26, round + 26}},
      {"at each frame's end", {chunk, chunk + time, round, round + chunk}},
      {"body in three pieces", {26 + 1000, 26 + 2000, 26 + 3000}},
      {"the second header split, the first frame whole with it", {chunk + 13}},
      {"a message and a half, then the rest", {chunk + time / 2, round + chunk / 2}},
      {"pieces of 7 bytes", {}, 7},
      {"pieces of 1000 bytes", {}, 1000},
  };
  for (const auto& c : cuts) expect_stream_read_whole(frames, c);
}

TEST(Connection, StreamsLargerThanTheReceiveBufferParseWhole) {
  // 40 rounds of about 4 KiB: a burst that fills the buffer several times,
  // so headers and bodies straddle its end.
  const auto burst = stream_frames(40, 0);
  expect_stream_read_whole(burst, {"one burst", {}});
  expect_stream_read_whole(burst, {"pieces of 5000 bytes", {}, 5000});
  // A body four times the buffer, followed by a Time frame in the same
  // write; and the same with its header split apart from it.
  const auto big = stream_frames(1, 4 * RECEIVE_BUFFER_BYTES);
  const std::size_t big_at = big[0].size() + big[1].size() + big[2].size();
  expect_stream_read_whole(big, {"a large body", {}});
  expect_stream_read_whole(big, {"a large body, its header apart", {big_at + 20, big_at + 26 + 100}});
}

// Three messages that arrive in one segment are taken by one read: after
// one wait, link_ready() stays true until the last of them is parsed, and
// all carry the instant of that read as their received stamp.
TEST(Connection, OneReadDeliversEveryMessageOfASegment) {
  Linked link;
  std::vector<std::uint8_t> segment;
  for (int i = 0; i < 3; ++i) {
    const auto frame = test::make_frame(Kind::Time, protocol::Timeval{7, i});
    segment.insert(segment.end(), frame.begin(), frame.end());
  }
  ASSERT_TRUE(link.peer->send_bytes(segment));
  // All bytes are in the socket's receive queue before the wait starts.
  auto sock = link.conn.socket();
  ASSERT_TRUE(sock);
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  int queued = 0;
  while ((::ioctl((*sock)->native_handle(), FIONREAD, &queued) != 0 || queued < static_cast<int>(segment.size())) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  ASSERT_EQ(queued, static_cast<int>(segment.size()));

  EXPECT_FALSE(link.conn.link_ready());
  const std::int64_t before = protocol::now_us();
  link.run([&]() -> asio::awaitable<bool> {
    co_await link.conn.wait_for_bytes();
    co_return true;
  }());
  const std::int64_t after = protocol::now_us();
  std::optional<protocol::Timeval> stamp;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(link.conn.link_ready());
    auto got = link.conn.read_available();
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_TRUE(*got);
    EXPECT_EQ(std::get<protocol::Timeval>((*got)->body), (protocol::Timeval{7, i}));
    if (!stamp) stamp = (*got)->base.received;
    EXPECT_EQ((*got)->base.received, *stamp);
  }
  EXPECT_GE(stamp->to_us(), before);
  EXPECT_LE(stamp->to_us(), after);
  EXPECT_FALSE(link.conn.link_ready());
  auto none = link.conn.read_available();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // The queue is empty: nothing was left in the socket.
  EXPECT_EQ(::ioctl((*sock)->native_handle(), FIONREAD, &queued), 0);
  EXPECT_EQ(queued, 0);
}

// Sends reuse one frame buffer: frames of every size in a row, small after
// large and large after small, arrive intact.
TEST(Connection, SendsOfMixedSizesArriveIntact) {
  Linked link;
  const std::vector<std::size_t> sizes = {0, 8, 5000, 8, 200'000, 3, 0};
  for (std::size_t size : sizes) {
    SCOPED_TRACE(size);
    std::vector<std::uint8_t> bytes(size);
    std::iota(bytes.begin(), bytes.end(), static_cast<std::uint8_t>(size));
    const protocol::MessageBody body = protocol::Custom{bytes};
    std::thread reader([&] {
      auto frame = link.peer->receive(5s);
      ASSERT_TRUE(frame && frame->message);
      EXPECT_EQ(frame->header.message_type, MessageType::custom(30));
      EXPECT_EQ(std::get<protocol::Custom>(frame->message->body).bytes, bytes);
    });
    auto sent = link.run([&]() -> asio::awaitable<Result<void>> { co_return co_await link.conn.send(MessageType::custom(30), body); }());
    reader.join();
    ASSERT_TRUE(sent) << sent.error().message();
  }
}

}  // namespace
}  // namespace morvane::client

namespace morvane::client {
namespace {

// Bracketed IPv6 addresses, with or without a zone, reach the connect
// step: the failure is the refused or unreachable connect, not the
// resolver. (No test server listens on IPv6; the port is unused.)
TEST(Connection, BracketedIpv6AndZonesAreResolved) {
  const std::uint16_t port = test::unused_loopback_port();
  for (const std::string host : {"[::1]", "[fe80::1%lo]", "fe80::1%lo"}) {
    Connection conn = Connection::new_tcp(host, port);
    auto r = run(conn.connect());
    ASSERT_FALSE(r) << host;
    EXPECT_EQ(r.error().message(), fmt::format("connecting to {}:{}", host, port));
    ASSERT_NE(r.error().cause(), nullptr);
    const std::string cause = r.error().cause()->message();
    EXPECT_EQ(cause.find("not found"), std::string::npos) << host << ": " << cause;
    EXPECT_NE(cause, "could not resolve to any address") << host;
  }
}

}  // namespace
}  // namespace morvane::client
