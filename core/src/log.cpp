#include "morvane/log.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <system_error>
#include <thread>

namespace morvane::log {

namespace {

struct State {
  std::mutex mutex;  // guards the two pointers; never held while writing
  std::shared_ptr<Sink> sink = std::make_shared<StderrSink>();
  std::shared_ptr<const Filter> filter = std::make_shared<LevelFilter>(Level::Info);
};

State& state() {
  static State* s = new State();  // never destroyed: logging works during exit
  return *s;
}

std::atomic<detail::MonotonicClock> g_rate_limit_clock{nullptr};

std::int64_t monotonic_us() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
}

}  // namespace

namespace detail {

std::atomic<std::uint8_t> g_max_level{static_cast<std::uint8_t>(Level::Info)};
std::atomic<std::uint32_t> g_generation{1};

bool Callsite::refresh(std::uint32_t) const {
  // A deferred thread must not take the facade's lock: its event is queued
  // and the writer asks the filter (and refreshes this cache) on delivery.
  if (deferred_queue() != nullptr) return true;
  return enabled_now();
}

bool Callsite::enabled_now() const {
  const std::uint32_t cached = state_.load(std::memory_order_relaxed);
  const std::uint32_t gen = g_generation.load(std::memory_order_acquire);
  if ((cached >> 1) == (gen & 0x7fffffffU) && cached != 0) return (cached & 1U) != 0;
  const bool on = filter()->enabled(target_, level_);
  state_.store(((gen & 0x7fffffffU) << 1) | (on ? 1U : 0U), std::memory_order_relaxed);
  return on;
}

void deliver(Record& record) noexcept {
  try {
    auto s = sink();
    if (s) s->write(record);
  } catch (...) {
    // A failing sink drops the record; logging never fails its caller.
  }
}

bool RateLimit::allow(std::int64_t now_us) noexcept {
  const auto second = static_cast<std::uint64_t>(now_us / 1'000'000) & 0xffffffffU;
  std::uint64_t window = window_.load(std::memory_order_relaxed);
  for (;;) {
    std::uint64_t next = 0;
    if ((window >> 32) != second) {
      next = (second << 32) | 1U;
    } else if ((window & 0xffffffffU) < kLinesPerSecond) {
      next = window + 1;
    } else {
      suppressed_.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    if (window_.compare_exchange_weak(window, next, std::memory_order_relaxed)) return true;
  }
}

std::int64_t rate_limit_now_us() noexcept {
  const MonotonicClock clock = g_rate_limit_clock.load(std::memory_order_relaxed);
  return clock != nullptr ? clock() : monotonic_us();
}

void set_rate_limit_clock(MonotonicClock clock) noexcept { g_rate_limit_clock.store(clock, std::memory_order_relaxed); }

}  // namespace detail

// ---------------------------------------------------------------------------
// Deferred delivery
//
// Each deferred thread owns a ring of preallocated records: the thread is
// its only producer; the writer thread (or a caller of flush()) is its only
// consumer at a time, under `delivery_mutex`. `tail` is published with
// release order after a record is filled, `head` after it is read, so
// neither side ever touches a record the other one owns.

namespace detail {

class DeferredQueue {
 public:
  alignas(64) std::atomic<std::uint64_t> tail{0};  // records published; producer
  std::atomic<std::uint64_t> dropped{0};          // events dropped, not yet claimed by a record
  alignas(64) std::atomic<std::uint64_t> head{0};  // records consumed; consumer
  std::atomic<bool> retired{false};               // the thread ended: no more records come
  DeferredRecord records[kDeferredQueueRecords];

  [[nodiscard]] bool empty() const noexcept {
    return head.load(std::memory_order_relaxed) == tail.load(std::memory_order_acquire);
  }
};

}  // namespace detail

namespace {

using detail::DeferredQueue;
using detail::DeferredRecord;

constexpr const char* kDroppedTarget = "morvane_client::player";
// How often the writer looks at the queues while any deferred thread
// exists: soon after it found records (more tend to follow), then less and
// less often while they stay empty, so that an idle writer does not wake
// as often as the audio thread it serves.
constexpr auto kWriterPollInterval = std::chrono::milliseconds(10);
constexpr auto kWriterIdlePollInterval = std::chrono::milliseconds(200);

struct Deferred {
  std::mutex registry_mutex;  // guards `queues`; held only for short vector operations
  std::vector<DeferredQueue*> queues;

  std::mutex delivery_mutex;  // one consumer at a time; held while delivering
  std::vector<DeferredQueue*> snapshot;

  std::mutex writer_mutex;  // guards `wake`, `starting`
  std::condition_variable writer_cv;
  bool wake = false;
};

Deferred& deferred() {
  static Deferred* d = new Deferred();  // never destroyed: the writer may outlive main
  return *d;
}

// 0: the writer was never started; 1: it runs; 2: it could not be started.
std::atomic<int> g_writer_state{0};

// The calling thread's queue while it is deferred. Trivial, so reading it
// on the real-time path runs no initialisation.
thread_local DeferredQueue* t_queue = nullptr;

// Owns the calling thread's queue from the first switch on; when the thread
// ends, the queue is handed to the writer to be delivered and released.
struct ThreadQueueOwner {
  DeferredQueue* queue = nullptr;
  ThreadQueueOwner() = default;
  ThreadQueueOwner(const ThreadQueueOwner&) = delete;
  ThreadQueueOwner& operator=(const ThreadQueueOwner&) = delete;
  ~ThreadQueueOwner() {
    t_queue = nullptr;
    if (queue != nullptr) queue->retired.store(true, std::memory_order_release);
  }
};
thread_local ThreadQueueOwner t_owner;

void deliver_dropped(std::uint64_t count, std::int64_t unix_us) noexcept {
  try {
    if (!filter()->enabled(kDroppedTarget, Level::Warn)) return;
    Record record;
    record.level = Level::Warn;
    record.target = kDroppedTarget;
    record.message = fmt::format("Dropped {} log lines from the audio thread", count);
    record.unix_us = unix_us;
    detail::deliver(record);
  } catch (...) {
  }
}

void deliver_deferred_record(const DeferredRecord& queued) noexcept {
  try {
    if (!queued.site->enabled_now()) return;
    Record record;
    record.level = queued.site->level();
    record.target = queued.site->target();
    record.message.assign(queued.text, queued.message_size);
    record.fields.reserve(queued.field_count);
    for (std::uint8_t i = 0; i < queued.field_count; ++i) {
      const detail::DeferredField& field = queued.fields[i];
      record.fields.push_back(Field{field.name, std::string(queued.text + field.offset, field.size)});
    }
    record.unix_us = queued.unix_us;
    detail::deliver(record);
  } catch (...) {
  }
}

// The length of the longest prefix of `text[0, size)` that does not end
// inside a UTF-8 sequence (bytes that are not UTF-8 are kept as they are).
std::size_t utf8_prefix(const char* text, std::size_t size) noexcept {
  std::size_t start = size;
  std::size_t continuation = 0;
  while (start > 0 && continuation < 3 && (static_cast<unsigned char>(text[start - 1]) & 0xC0U) == 0x80U) {
    --start;
    ++continuation;
  }
  if (start == 0) return size;
  const auto lead = static_cast<unsigned char>(text[start - 1]);
  const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  return length > continuation + 1 ? start - 1 : size;
}

// Delivers every record of one queue, in order; returns whether there was
// any. Consumer only.
bool drain(DeferredQueue& queue) noexcept {
  std::uint64_t head = queue.head.load(std::memory_order_relaxed);
  const std::uint64_t tail = queue.tail.load(std::memory_order_acquire);
  bool any = head != tail;
  for (; head != tail; ++head) {
    const DeferredRecord& record = queue.records[head % detail::kDeferredQueueRecords];
    if (record.dropped_before != 0) deliver_dropped(record.dropped_before, record.unix_us);
    deliver_deferred_record(record);
    queue.head.store(head + 1, std::memory_order_release);
  }
  // Drops after the last queued record that no later record has claimed.
  if (queue.dropped.load(std::memory_order_relaxed) != 0) {
    const std::uint64_t dropped = queue.dropped.exchange(0, std::memory_order_relaxed);
    if (dropped != 0) deliver_dropped(dropped, 0);
    any = true;
  }
  return any;
}

// Delivers what every queue holds and releases the queues of ended threads.
// Returns whether any queue remains; `delivered` tells whether any queue
// held a record.
bool deliver_deferred(bool* delivered = nullptr) {
  Deferred& d = deferred();
  std::lock_guard delivery(d.delivery_mutex);
  {
    std::lock_guard registry(d.registry_mutex);
    if (d.queues.empty()) return false;
    d.snapshot = d.queues;
  }
  bool any = false;
  for (DeferredQueue* queue : d.snapshot) any = drain(*queue) || any;
  if (delivered != nullptr) *delivered = any;
  std::lock_guard registry(d.registry_mutex);
  // `retired` is read first: once it is seen, no record can follow the
  // ones the emptiness test sees.
  std::erase_if(d.queues, [](DeferredQueue* queue) {
    if (!queue->retired.load(std::memory_order_acquire) || !queue->empty()) return false;
    delete queue;
    return true;
  });
  return !d.queues.empty();
}

void writer_main() {
  Deferred& d = deferred();
  auto interval = kWriterPollInterval;
  for (;;) {
    bool any = false;
    bool delivered = false;
    try {
      any = deliver_deferred(&delivered);
    } catch (...) {
      // Out of memory for the snapshot: try again after the pause.
      any = true;
    }
    interval = delivered ? kWriterPollInterval : std::min(interval * 2, kWriterIdlePollInterval);
    std::unique_lock lock(d.writer_mutex);
    if (any) {
      d.writer_cv.wait_for(lock, interval, [&] { return d.wake; });
    } else {
      d.writer_cv.wait(lock, [&] { return d.wake; });
    }
    d.wake = false;
  }
}

void wake_writer() noexcept {
  Deferred& d = deferred();
  {
    std::lock_guard lock(d.writer_mutex);
    d.wake = true;
  }
  d.writer_cv.notify_one();
}

}  // namespace

namespace detail {

DeferredQueue* deferred_queue() noexcept { return t_queue; }

DeferredRecord* deferred_begin(DeferredQueue& queue) noexcept {
  const std::uint64_t tail = queue.tail.load(std::memory_order_relaxed);
  if (tail - queue.head.load(std::memory_order_acquire) >= kDeferredQueueRecords) {
    queue.dropped.fetch_add(1, std::memory_order_relaxed);
    return nullptr;
  }
  DeferredRecord& record = queue.records[tail % kDeferredQueueRecords];
  record.dropped_before =
      queue.dropped.load(std::memory_order_relaxed) != 0 ? queue.dropped.exchange(0, std::memory_order_relaxed) : 0;
  return &record;
}

void deferred_commit(DeferredQueue& queue) noexcept {
  queue.tail.store(queue.tail.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  // The writer normally runs since the thread was switched on; this starts
  // it only if that failed, and tries once.
  if (g_writer_state.load(std::memory_order_relaxed) == 0) {
    try {
      start_deferred_writer();
    } catch (...) {
    }
  }
}

std::uint16_t DeferredRecord::commit_text(std::size_t size) noexcept {
  const std::size_t room = kDeferredTextBytes - used;
  const std::size_t kept = size <= room ? size : utf8_prefix(text + used, room);
  used = static_cast<std::uint16_t>(used + kept);
  return static_cast<std::uint16_t>(kept);
}

std::uint16_t DeferredRecord::copy_text(std::string_view data) noexcept {
  const std::size_t room = kDeferredTextBytes - used;
  const std::size_t n = std::min(data.size(), room);
  std::copy_n(data.data(), n, text + used);
  return commit_text(data.size() <= room ? n : room + 1);
}

std::atomic<int> g_writer_start_failure{0};

void fail_writer_start_for_testing(int err) noexcept { g_writer_start_failure.store(err, std::memory_order_relaxed); }

std::unique_lock<std::mutex> hold_deferred_delivery() { return std::unique_lock(deferred().delivery_mutex); }

std::size_t deferred_queue_count() {
  Deferred& d = deferred();
  std::lock_guard registry(d.registry_mutex);
  return d.queues.size();
}

}  // namespace detail

void start_deferred_writer() {
  static std::mutex start_mutex;
  std::lock_guard lock(start_mutex);
  if (const int err = detail::g_writer_start_failure.load(std::memory_order_relaxed); err != 0) {
    // What std::thread throws when the system refuses a thread.
    throw std::system_error(err, std::generic_category());
  }
  if (g_writer_state.load(std::memory_order_relaxed) == 1) return;
  (void)deferred();
  // The writer blocks every signal, so that signals go to the threads that
  // wait for them.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  try {
    std::thread(writer_main).detach();
  } catch (...) {
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    g_writer_state.store(2, std::memory_order_relaxed);
    throw;
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  g_writer_state.store(1, std::memory_order_relaxed);
}

void set_thread_deferred(bool on) noexcept {
  if (!on) {
    t_queue = nullptr;
    return;
  }
  if (t_queue != nullptr) return;
  try {
    ThreadQueueOwner& owner = t_owner;
    if (owner.queue == nullptr) {
      auto queue = std::make_unique<DeferredQueue>();
      Deferred& d = deferred();
      {
        std::lock_guard registry(d.registry_mutex);
        d.queues.push_back(queue.get());
      }
      owner.queue = queue.release();
    }
    t_queue = owner.queue;
  } catch (...) {
    // No memory for the queue: the thread stays in direct delivery.
    return;
  }
  try {
    start_deferred_writer();
  } catch (...) {
    // No writer thread: the queue is delivered by flush() only.
  }
  wake_writer();
}

// ---------------------------------------------------------------------------
// Text

std::string_view level_name(Level level) noexcept {
  switch (level) {
    case Level::Off: return "OFF";
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "?";
}

void append_escaped(fmt::memory_buffer& out, std::string_view text) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::size_t plain = 0;
  const auto flush_plain = [&](std::size_t upto) { out.append(text.data() + plain, text.data() + upto); };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != 0x7F && c != 0xC2) continue;
    if (c == '\t') continue;
    if (c == 0xC2) {
      if (i + 1 >= text.size()) continue;
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next < 0x80 || next > 0x9F) continue;
      flush_plain(i);
      const char esc[] = {'\\', 'u', '{', HEX[next >> 4], HEX[next & 0xF], '}'};
      out.append(esc, esc + sizeof esc);
      plain = i + 2;
      ++i;
      continue;
    }
    flush_plain(i);
    if (c == '\n') {
      out.append(std::string_view("\\n"));
    } else if (c == '\r') {
      out.append(std::string_view("\\r"));
    } else {
      const char esc[] = {'\\', 'x', HEX[c >> 4], HEX[c & 0xF]};
      out.append(esc, esc + sizeof esc);
    }
    plain = i + 1;
  }
  flush_plain(text.size());
}

namespace {

void append_plain(fmt::memory_buffer& out, const Record& record) {
  out.append(level_name(record.level));
  out.push_back(' ');
  out.append(record.target);
  out.append(std::string_view(": "));
  append_escaped(out, record.message);
  for (const auto& f : record.fields) {
    out.push_back(' ');
    out.append(f.name);
    out.push_back('=');
    append_escaped(out, f.value);
  }
}

}  // namespace

std::string format_plain(const Record& record) {
  fmt::memory_buffer line;
  append_plain(line, record);
  return fmt::to_string(line);
}

std::int64_t wall_clock_us() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
}

void StderrSink::write(const Record& record) {
  fmt::memory_buffer line;
  append_plain(line, record);
  line.push_back('\n');
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

// ---------------------------------------------------------------------------
// Installation

void set_sink(std::shared_ptr<Sink> new_sink) {
  if (!new_sink) new_sink = std::make_shared<StderrSink>();
  auto& s = state();
  std::shared_ptr<Sink> old;
  {
    std::lock_guard lock(s.mutex);
    old = std::exchange(s.sink, std::move(new_sink));
  }
  // `old` is released here, outside the lock.
}

void set_filter(std::shared_ptr<const Filter> new_filter) {
  if (!new_filter) new_filter = std::make_shared<LevelFilter>(Level::Info);
  auto& s = state();
  std::shared_ptr<const Filter> old;
  {
    std::lock_guard lock(s.mutex);
    detail::g_max_level.store(static_cast<std::uint8_t>(new_filter->max_level()), std::memory_order_relaxed);
    old = std::exchange(s.filter, std::move(new_filter));
    std::uint32_t next = detail::g_generation.load(std::memory_order_relaxed) + 1;
    if ((next & 0x7fffffffU) == 0) next = 1;
    detail::g_generation.store(next, std::memory_order_release);
  }
}

std::shared_ptr<Sink> sink() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  return s.sink;
}

std::shared_ptr<const Filter> filter() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  return s.filter;
}

void flush() {
  try {
    (void)deliver_deferred();
  } catch (...) {
  }
  try {
    if (auto s = sink()) s->flush();
  } catch (...) {
  }
}

bool enabled(std::string_view target, Level level) {
  return detail::level_enabled(level) && filter()->enabled(target, level);
}

// ---------------------------------------------------------------------------
// Capture for tests

void CaptureSink::write(const Record& record) {
  std::lock_guard lock(mutex_);
  // Targets are usually literals, but keep our own copy so a record stays
  // valid whatever the caller passed.
  targets_.push_back(std::make_unique<std::string>(record.target));
  Record copy = record;
  copy.target = *targets_.back();
  records_.push_back(std::move(copy));
}

std::vector<Record> CaptureSink::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

std::vector<std::string> CaptureSink::messages(std::string_view target) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& r : records_) {
    if (target.empty() || r.target == target) out.push_back(r.message);
  }
  return out;
}

std::size_t CaptureSink::size() const {
  std::lock_guard lock(mutex_);
  return records_.size();
}

void CaptureSink::clear() {
  std::lock_guard lock(mutex_);
  // The target copies stay: records handed out earlier still point at them.
  records_.clear();
}

ScopedCapture::ScopedCapture(Level level)
    : sink_(std::make_shared<CaptureSink>()), previous_sink_(log::sink()), previous_filter_(log::filter()) {
  set_sink(sink_);
  set_filter(std::make_shared<LevelFilter>(level));
}

ScopedCapture::~ScopedCapture() {
  // Deferred lines queued under this capture reach this capture.
  flush();
  set_filter(previous_filter_);
  set_sink(previous_sink_);
}

}  // namespace morvane::log
