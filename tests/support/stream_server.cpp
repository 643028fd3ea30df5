/*
 * Runs a thread that accepts one loopback connection at a time and serves it. It waits up to 5 s
 * for a Hello, then either only records frames or sends the codec header and settings and paces
 * chunks against the connection's server clock. Other threads queue closures under the mutex. Each
 * round, serve swaps the queue out and runs the closures on the connection; a false result either
 * starts a replaced source or ends the connection. Recorded frames and queued actions are cleared
 * for each new connection. make_source and pcm_source build a source together with its per-chunk
 * duration.
 */
#include "support/stream_server.hpp"

#include "morvane/protocol/clock.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace morvane::test {

using namespace std::chrono_literals;
using Kind = protocol::MessageType::Kind;

namespace {

// A looped Ogg stream goes on numbering its pages as one endless stream
// would: a page number seen again reads to the client as lost pages.
void renumber_looped_ogg_page(Bytes& page, std::uint32_t laps, std::size_t pages_per_lap) {
  // The Ogg page header is 27 bytes, and its page sequence number is little-endian at offset 18.
  // For example, page 3 on lap 2 of a 50-page stream becomes 103. Shorter pages are left
  // unchanged.
  if (page.size() < 27) return;
  std::uint32_t sequence = 0;
  for (int i = 3; i >= 0; --i) sequence = (sequence << 8) | page[18 + static_cast<std::size_t>(i)];
  set_ogg_page_sequence(page, sequence + laps * static_cast<std::uint32_t>(pages_per_lap));
}

}  // namespace

StreamServer::StreamServer(StreamServerOptions options)
    : options_(std::move(options)), server_(options_.port ? LoopbackServer(*options_.port) : LoopbackServer()) {
  // The thread starts in the body, after options_ and server_ are built, because run reads both.
  thread_ = std::thread([this] { run(); });
}

StreamServer::~StreamServer() { stop(); }

void StreamServer::stop() {
  // stop_ is seen at the next check in run or serve, so join can wait out a pending accept,
  // receive or wait step.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

void StreamServer::send(protocol::MessageType type, protocol::MessageBody body) {
  std::lock_guard lock(mutex_);
  // The closure returns the send result, so a failed send ends the connection.
  actions_.push_back([type, body = std::move(body)](ServerConnection& conn) { return conn.send(type, body); });
}

void StreamServer::send_raw(std::vector<std::uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  actions_.push_back([bytes = std::move(bytes)](ServerConnection& conn) { return conn.send_bytes(bytes); });
}

void StreamServer::switch_source(StreamSource source) {
  std::lock_guard lock(mutex_);
  // The closure runs on the server thread, so only that thread changes options_.source. serve
  // tells this apart from a drop by comparing codec and header.
  actions_.push_back([this, source = std::move(source)](ServerConnection&) mutable {
    options_.source = std::move(source);
    return false;  // handled by serve(): see `switched`
  });
}

void StreamServer::drop_connection() {
  std::lock_guard lock(mutex_);
  // With the source unchanged, false makes serve return and end the link.
  actions_.push_back([](ServerConnection&) { return false; });
}

void StreamServer::set_paused(bool paused) {
  std::lock_guard lock(mutex_);
  paused_ = paused;
}

bool StreamServer::wait_streaming(int n, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (streaming_.load() < n) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::vector<ReceivedFrame> StreamServer::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

void StreamServer::run() {
  while (!stop_) {
    // The 200 ms accept timeout lets the loop see stop_.
    auto conn = server_.accept(200ms);
    if (!conn) continue;
    ++connections_;
    {
      std::lock_guard lock(mutex_);
      // Actions queued while no client was connected are discarded here.
      received_.clear();
      actions_.clear();
    }
    serve(*conn);
  }
}

void StreamServer::serve(ServerConnection& conn) {
  std::optional<ReceivedFrame> hello;
  // Waits up to 5 s in 100 ms steps; readable data that does not yield a Hello ends the
  // connection.
  for (auto until = std::chrono::steady_clock::now() + 5s; !stop_ && !hello && std::chrono::steady_clock::now() < until;) {
    if (conn.wait_readable(100ms)) {
      hello = conn.receive_type(Kind::Hello, 2s);
      if (!hello) return;
    }
  }
  if (!hello) return;
  {
    std::lock_guard lock(mutex_);
    received_.push_back(*hello);
  }
  const auto read_one = [&]() -> bool {
    auto frame = conn.receive(2s);
    if (!frame) return false;  // closed, or a frame that never completed
    // Time requests are answered before they are recorded, so the client's clock sync does not
    // wait on the recording.
    if (frame->header.message_type == Kind::Time) conn.answer_time(*frame);
    std::lock_guard lock(mutex_);
    received_.push_back(std::move(*frame));
    return true;
  };
  if (!options_.end_handshake) {
    while (!stop_) {
      if (conn.wait_readable(50ms) && !read_one()) return;
    }
    return;
  }

  const auto start_source = [&]() -> bool {
    const auto& s = options_.source.stream;
    return conn.send(Kind::CodecHeader, protocol::CodecHeader{s.codec, s.header});
  };
  // The codec header goes first, and only when streaming, then the settings. streaming_ counts a
  // connection only after both are sent.
  if ((options_.stream && !start_source()) || !conn.send(Kind::ServerSettings, options_.settings)) return;
  ++streaming_;
  std::size_t index = 0;
  std::uint32_t laps = 0;  // times the chunks were looped
  // Chunk k after base_us is stamped base_us + k·chunk_us and sent once server time reaches that
  // minus lead. With 20000 µs chunks and a 300 ms lead, chunks 0 to 15 go out at once.
  std::int64_t base_us = conn.server_now_us();
  std::int64_t sent_in_base = 0;  // chunks sent since base_us
  source_start_us_ = base_us;
  bool was_paused = false;
  while (!stop_) {
    std::deque<std::function<bool(ServerConnection&)>> actions;
    bool paused = false;
    {
      std::lock_guard lock(mutex_);
      actions.swap(actions_);
      paused = paused_;
    }
    // These are snapshots taken before the actions run, used to detect a switch.
    const std::string codec_before = options_.source.stream.codec;
    const auto header_before = options_.source.stream.header;
    for (auto& action : actions) {
      if (action(conn)) continue;
      // A switch replaced the source: start it; any other false ends the link.
      if (options_.source.stream.codec != codec_before || options_.source.stream.header != header_before) {
        if (!start_source()) return;
        index = 0;
        laps = 0;
        sent_in_base = 0;
        base_us = conn.server_now_us();
        source_start_us_ = base_us;
        continue;
      }
      return;
    }
    // On resume the timing restarts from now, so chunks due during the pause are not sent in a
    // burst; index keeps its place.
    if (paused != was_paused && !paused) {
      sent_in_base = 0;
      base_us = conn.server_now_us();
    }
    was_paused = paused;
    const auto& source = options_.source;
    const std::int64_t lead_us = std::chrono::duration_cast<std::chrono::microseconds>(options_.lead).count();
    std::int64_t next_us = base_us + sent_in_base * source.chunk_us;
    while (options_.stream && !paused && index < source.stream.chunks.size() &&
           conn.server_now_us() >= next_us - lead_us) {
      protocol::WireChunk chunk{protocol::Timeval::from_us(next_us), source.stream.chunks[index]};
      if (laps > 0 && source.stream.codec == "ogg") renumber_looped_ogg_page(chunk.payload, laps, source.stream.chunks.size());
      if (!conn.send(Kind::WireChunk, chunk)) return;
      ++sent_in_base;
      next_us += source.chunk_us;
      // Without loop, index stays at the chunk count and sending stops.
      if (++index == source.stream.chunks.size() && options_.loop) {
        index = 0;
        ++laps;
      }
    }
    // Nothing to send (no stream, paused or at the end): wait for requests
    // and actions in 10 ms steps rather than polling every millisecond.
    const bool sending = options_.stream && !paused && index < source.stream.chunks.size();
    // The wait lasts until the next chunk is due, capped at 10 ms; the added 1 ms avoids waking
    // early, so 2500 µs becomes 3 ms.
    const std::int64_t wait_us =
        sending ? std::clamp<std::int64_t>(next_us - lead_us - conn.server_now_us(), 0, 10000) : 10000;
    if (conn.wait_readable(std::chrono::milliseconds(wait_us / 1000 + 1)) && !read_one()) return;
  }
}

StreamSource make_source(const std::string& codec, const SignalSpec& spec, const std::filesystem::path& dir) {
  StreamSource source;
  source.stream = make_stream(codec, spec, dir);
  const auto& header = source.stream.header;
  if (codec == "flac" && header.size() >= 10) {
    // Every frame but the last holds the STREAMINFO block size.
    const unsigned block = (static_cast<unsigned>(header[8]) << 8) | header[9];
    // For example, a block of 4096 at 48000 Hz gives 85333 µs.
    source.chunk_us = static_cast<std::int64_t>(std::llround(block * 1e6 / spec.rate));
  } else if (codec == "opus") {
    source.chunk_us = 20000;  // opusenc's packets
  } else {
    // Spreads the length over the chunk count, so 10 s in 500 chunks gives 20000 µs.
    source.chunk_us =
        static_cast<std::int64_t>(std::llround(spec.seconds * 1e6 / static_cast<double>(source.stream.chunks.size())));
  }
  return source;
}

StreamSource pcm_source(std::uint32_t rate, std::uint16_t channels, double seconds, std::size_t chunk_frames,
                        const std::function<double(std::size_t, std::size_t)>& sample) {
  const auto frames = static_cast<std::size_t>(std::llround(seconds * rate));
  StreamSource source;
  source.stream.codec = "pcm";
  // The data size is frames × channels × 2 bytes.
  source.stream.header = wav_header(rate, 16, channels, static_cast<std::uint32_t>(frames * channels * 2));
  for (std::size_t at = 0; at < frames; at += chunk_frames) {
    Bytes chunk;
    // The last chunk may be shorter than chunk_frames.
    const std::size_t n = std::min(chunk_frames, frames - at);
    chunk.reserve(n * channels * 2);
    for (std::size_t f = 0; f < n; ++f) {
      for (std::size_t c = 0; c < channels; ++c) {
        const double v = std::clamp(sample(at + f, c), -1.0, 1.0);
        // -1.0 becomes -32767, so -32768 never occurs.
        const auto s = static_cast<std::int16_t>(std::lround(v * 32767.0));
        // Each sample is written little-endian, low byte first.
        chunk.push_back(static_cast<std::uint8_t>(s & 0xFF));
        chunk.push_back(static_cast<std::uint8_t>((static_cast<std::uint16_t>(s) >> 8) & 0xFF));
      }
    }
    source.stream.chunks.push_back(std::move(chunk));
  }
  // Integer division truncates: 1024 frames at 44100 Hz gives 23219 µs.
  source.chunk_us = static_cast<std::int64_t>(chunk_frames) * 1'000'000 / rate;
  return source;
}

}  // namespace morvane::test
