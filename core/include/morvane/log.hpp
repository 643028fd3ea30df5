// Structured logging facade used by every module.
//
// An event has a level, a target (a module path such as
// "corvella_client::stream", or "Stats"), a message and named fields:
//
//     MV_INFO("corvella_client::controller", "Connected to {}", host,
//             log::kv("port", port));
//
// Arguments made with log::kv() become named fields; the others fill the
// message's placeholders, in order. Fields come after the format arguments.
//
// Cost: every call site first compares its level with one relaxed atomic
// (the most verbose level any filter directive enables), then asks a
// per-call-site cache whether its target is enabled. Nothing is formatted
// and nothing allocated for a filtered event, so a TRACE line on the
// per-chunk path costs a load and a branch.
//
// Records go to the installed Sink; the installed Filter decides what is
// enabled. Until the program installs its own, INFO and above go to stderr.
// Both may be replaced at any time from any thread; call sites notice the
// change through a generation counter.
//
// Per-chunk lines (a decoding failure for every chunk of a broken stream)
// use MV_WARN_LIMITED / MV_ERROR_LIMITED: each such call site passes at most
// RateLimit::kLinesPerSecond lines a second, and the next line that passes
// after some were held back carries the field `suppressed` with their count.
//
// Deferred delivery: a thread that must never wait on a sink (the audio
// stream thread) calls set_thread_deferred(true). Its events are then
// formatted into fixed-size records preallocated for that thread, each with
// the event's own time stamp, and a writer thread of the facade delivers
// them to the sink in order. On the deferred thread an event allocates
// nothing, takes no lock and makes no system call (the wall clock is read
// through the vDSO).
#pragma once

#include <fmt/args.h>
#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace morvane::log {

// Levels from the most to the least severe. `Off` is only a filter value.
enum class Level : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE" ("OFF" for Off).
std::string_view level_name(Level level) noexcept;

struct Field {
  std::string_view name;  // a string literal at the call site
  std::string value;      // already formatted
};

struct Record {
  Level level = Level::Info;
  std::string_view target;  // a string literal at the call site
  std::string message;
  std::vector<Field> fields;
  // Wall-clock time of the event in microseconds since the Unix epoch, set
  // for events delivered later than they happened (deferred threads); 0
  // when the event is delivered as it happens and the sink reads the clock.
  std::int64_t unix_us = 0;
};

// Receives every enabled record. write() may be called from many threads at
// once; a sink does its own locking. It must not throw (the facade catches
// and drops a failing write all the same).
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(const Record& record) = 0;
  virtual void flush() {}
};

// Decides which (target, level) pairs are enabled.
class Filter {
 public:
  virtual ~Filter() = default;
  [[nodiscard]] virtual bool enabled(std::string_view target, Level level) const = 0;
  // The most verbose level enabled for any target: the fast pre-check.
  [[nodiscard]] virtual Level max_level() const = 0;
};

// A filter that enables one level and everything more severe, for all targets.
class LevelFilter final : public Filter {
 public:
  explicit LevelFilter(Level level) : level_(level) {}
  [[nodiscard]] bool enabled(std::string_view, Level level) const override { return level <= level_; }
  [[nodiscard]] Level max_level() const override { return level_; }

 private:
  Level level_;
};

// The default sink: "LEVEL target: message name=value ..." on stderr, one
// write(2) per line, text escaped as by append_escaped.
class StderrSink final : public Sink {
 public:
  void write(const Record& record) override;
};

// Appends `text` with control characters escaped, so that text from the
// network never breaks a log line or drives the terminal: "\n", "\r", and
// "\xNN" for the other C0 controls and DEL; C1 controls (U+0080..U+009F) as
// "\u{NN}". Tabs and everything else pass unchanged.
void append_escaped(fmt::memory_buffer& out, std::string_view text);

// One line of text for a record, without time stamp or colour, message and
// field values escaped: "INFO corvella_client::stream: message a=1 b=x".
std::string format_plain(const Record& record);

// Wall-clock time in microseconds since the Unix epoch (CLOCK_REALTIME,
// read through the vDSO: no system call).
std::int64_t wall_clock_us() noexcept;

// Installs a sink or filter for the whole process (nullptr restores the default).
void set_sink(std::shared_ptr<Sink> sink);
void set_filter(std::shared_ptr<const Filter> filter);
std::shared_ptr<Sink> sink();
std::shared_ptr<const Filter> filter();

// Delivers what deferred threads have queued, then flushes the installed
// sink (before fork and before exit). May wait for the writer thread's
// current delivery; never call it on a real-time thread.
void flush();

// Switches the calling thread's events to deferred delivery (true) or back
// to direct delivery (false). From now on the thread's events are formatted
// into fixed-size records preallocated for this thread (message and field
// texts together at most detail::kDeferredTextBytes, at most
// detail::kDeferredMaxFields fields; longer text is cut), each stamped with
// the event's own time, and put into a single-producer queue of
// detail::kDeferredQueueRecords records; the writer thread delivers them to
// the installed sink in order. No allocation, no lock wait and no system
// call on the calling thread per event. When the queue is full the event is
// dropped and counted; before the next line of that thread it delivers, the
// writer logs the WARN "Dropped {} log lines from the audio thread" under
// `morvane_client::player`.
//
// Switching on allocates the thread's queue (on the first call of a thread)
// and starts the writer thread if it is not running yet; call it before the
// real-time work begins. Switching off never waits: lines still queued are
// delivered by the writer, so direct lines of the thread may overtake them.
// A thread's queue is released by the writer once the thread has ended and
// its lines are delivered. If the queue cannot be allocated the thread stays
// in direct delivery.
void set_thread_deferred(bool deferred) noexcept;

// Starts the writer thread if it is not running yet. The first deferred
// event also starts it. Never called inside init_logging, which must stay
// thread-free (daemon mode forks after it). A process that forks after the
// writer started has no writer in the child; flush() still delivers there.
void start_deferred_writer();

// A named field: log::kv("frames", n).
template <class T>
struct KeyValue {
  std::string_view name;
  const T& value;
};
template <class T>
KeyValue<T> kv(std::string_view name, const T& value) {
  return {name, value};
}

namespace detail {

extern std::atomic<std::uint8_t> g_max_level;
extern std::atomic<std::uint32_t> g_generation;

// Per-call-site cache of the filter's answer for one (target, level).
class Callsite {
 public:
  constexpr Callsite(std::string_view target, Level level) : target_(target), level_(level) {}
  // The cached answer, refreshed from the filter when the filter changed.
  // On a deferred thread a stale cache is not refreshed (that takes the
  // facade's lock): the event is queued and the writer asks the filter.
  [[nodiscard]] bool enabled() const {
    const std::uint32_t cached = state_.load(std::memory_order_relaxed);
    const std::uint32_t gen = g_generation.load(std::memory_order_relaxed);
    if ((cached >> 1) == (gen & 0x7fffffffU) && cached != 0) return (cached & 1U) != 0;
    return refresh(gen);
  }
  // The filter's current answer (refreshing the cache); takes the facade's lock.
  [[nodiscard]] bool enabled_now() const;
  [[nodiscard]] std::string_view target() const { return target_; }
  [[nodiscard]] Level level() const { return level_; }

 private:
  bool refresh(std::uint32_t gen) const;
  std::string_view target_;
  Level level_;
  // (generation << 1) | enabled; 0 means never computed (generations start at 1).
  mutable std::atomic<std::uint32_t> state_{0};
};

void deliver(Record& record) noexcept;

// ---- Rate limit of per-chunk lines ----

// One call site's budget: at most kLinesPerSecond lines in each whole second
// of the monotonic clock. Lock-free; any thread.
class RateLimit {
 public:
  static constexpr std::uint32_t kLinesPerSecond = 10;

  // Whether a line at `now_us` (monotonic microseconds) may pass; a line
  // that may not is counted as suppressed.
  bool allow(std::int64_t now_us) noexcept;
  // The lines held back since the last call, and resets the count.
  std::uint64_t take_suppressed() noexcept { return suppressed_.exchange(0, std::memory_order_relaxed); }

 private:
  // (second << 32) | lines passed in that second.
  std::atomic<std::uint64_t> window_{0};
  std::atomic<std::uint64_t> suppressed_{0};
};

using MonotonicClock = std::int64_t (*)() noexcept;
// The clock of the rate limits: CLOCK_MONOTONIC in microseconds, or the
// clock set by set_rate_limit_clock.
std::int64_t rate_limit_now_us() noexcept;
// Replaces the rate limits' clock (nullptr restores it). Tests only.
void set_rate_limit_clock(MonotonicClock clock) noexcept;

// ---- Deferred delivery ----

// The size of one deferred record's text: the message, then each field's
// value.
inline constexpr std::size_t kDeferredTextBytes = 512;
inline constexpr std::size_t kDeferredMaxFields = 8;
// Records in one deferred thread's queue.
inline constexpr std::size_t kDeferredQueueRecords = 128;

struct DeferredField {
  std::string_view name;
  std::uint16_t offset = 0;  // into DeferredRecord::text
  std::uint16_t size = 0;
};

// One queued event. Trivially copyable; filled in place in the queue.
struct DeferredRecord {
  const Callsite* site = nullptr;  // level and target; static at the call site
  std::int64_t unix_us = 0;
  std::uint64_t dropped_before = 0;  // events dropped between the previous record and this one
  std::uint16_t message_size = 0;
  std::uint16_t used = 0;  // bytes of text in use
  std::uint8_t field_count = 0;
  DeferredField fields[kDeferredMaxFields];
  char text[kDeferredTextBytes];

  // Takes into use the `size` bytes just formatted at text + used (fewer
  // when they did not fit, then cut at a UTF-8 boundary); returns the bytes
  // kept.
  std::uint16_t commit_text(std::size_t size) noexcept;
  // Copies `data` to text + used as far as it fits, cut at a UTF-8
  // boundary; returns the bytes kept.
  std::uint16_t copy_text(std::string_view data) noexcept;
};

class DeferredQueue;

// The calling thread's queue when it is deferred, else nullptr.
DeferredQueue* deferred_queue() noexcept;
// The next free record of the queue, or nullptr when the queue is full (the
// event is then counted as dropped). Producer thread only.
DeferredRecord* deferred_begin(DeferredQueue& queue) noexcept;
// Publishes the record returned by deferred_begin.
void deferred_commit(DeferredQueue& queue) noexcept;

// Holds off the writer thread and flush() while it lives, so that a test
// can fill a queue. Tests only.
std::unique_lock<std::mutex> hold_deferred_delivery();
// Queues not yet released (of threads deferred now or whose lines are still
// to be delivered). Tests only.
std::size_t deferred_queue_count();

// Makes start_deferred_writer() throw, from now on, what std::thread throws
// when the system refuses a thread: std::system_error with errno value
// `err` (EAGAIN, as pthread_create gives it, is the usual one), also when a
// writer already runs; 0 restores it. Tests only.
void fail_writer_start_for_testing(int err) noexcept;

template <class T>
struct IsKeyValue : std::false_type {};
template <class T>
struct IsKeyValue<KeyValue<T>> : std::true_type {};

struct Collector {
  fmt::dynamic_format_arg_store<fmt::format_context> args;
  std::vector<Field> fields;

  template <class T>
  void add(const T& value) {
    if constexpr (IsKeyValue<T>::value) {
      fields.push_back(Field{value.name, fmt::format("{}", value.value)});
    } else {
      args.push_back(value);
    }
  }
};

// The format arguments of an event without its fields, as a tuple of
// references.
template <class T>
auto format_argument(const T& value) {
  if constexpr (IsKeyValue<T>::value) {
    return std::tuple<>{};
  } else {
    return std::tuple<const T&>{value};
  }
}

// Writes a field's value into a deferred record's text.
template <class T>
void add_deferred_field(DeferredRecord& record, const T& value) noexcept {
  if constexpr (IsKeyValue<T>::value) {
    if (record.field_count >= kDeferredMaxFields) return;
    DeferredField& field = record.fields[record.field_count++];
    field.name = value.name;
    field.offset = record.used;
    const std::size_t room = kDeferredTextBytes - record.used;
    try {
      const auto result = fmt::format_to_n(record.text + record.used, room, "{}", value.value);
      field.size = record.commit_text(result.size);
    } catch (...) {
      field.size = 0;
    }
  }
}

template <class... A>
void emit_deferred(DeferredQueue& queue, const Callsite& site, fmt::string_view format, const A&... a) noexcept {
  DeferredRecord* record = deferred_begin(queue);
  if (record == nullptr) return;
  record->site = &site;
  record->unix_us = wall_clock_us();
  record->used = 0;
  record->field_count = 0;
  bool formatted = false;
  if constexpr (sizeof...(A) != 0) {
    try {
      std::apply(
          [&](const auto&... args) {
            const auto result =
                fmt::vformat_to_n(record->text, kDeferredTextBytes, format, fmt::make_format_args(args...));
            record->message_size = record->commit_text(result.size);
          },
          std::tuple_cat(format_argument(a)...));
      formatted = true;
    } catch (...) {
      // A mismatched format string still yields its text.
    }
  }
  if (!formatted) {
    record->used = 0;
    record->message_size = record->copy_text(std::string_view(format.data(), format.size()));
  }
  (add_deferred_field(*record, a), ...);
  deferred_commit(queue);
}

template <class... A>
void emit(const Callsite& site, fmt::string_view format, const A&... a) noexcept {
  if (DeferredQueue* queue = deferred_queue()) {
    emit_deferred(*queue, site, format, a...);
    return;
  }
  try {
    Record record;
    record.level = site.level();
    record.target = site.target();
    if constexpr (sizeof...(A) == 0) {
      record.message.assign(format.data(), format.size());
    } else {
      Collector collector;
      (collector.add(a), ...);
      try {
        record.message = fmt::vformat(format, collector.args);
      } catch (const fmt::format_error&) {
        // A mismatched format string still yields its text.
        record.message.assign(format.data(), format.size());
      }
      record.fields = std::move(collector.fields);
    }
    deliver(record);
  } catch (...) {
    // Out of memory while building the record: the event is dropped.
  }
}

// emit() for a rate-limited call site: nothing when the site's budget is
// spent; else the event, with the field `suppressed` when lines were held
// back before it.
template <class... A>
void emit_limited(const Callsite& site, RateLimit& limit, fmt::string_view format, const A&... a) noexcept {
  if (!limit.allow(rate_limit_now_us())) return;
  const std::uint64_t suppressed = limit.take_suppressed();
  if (suppressed == 0) {
    emit(site, format, a...);
  } else {
    emit(site, format, a..., kv("suppressed", suppressed));
  }
}

inline bool level_enabled(Level level) noexcept {
  return static_cast<std::uint8_t>(level) <= g_max_level.load(std::memory_order_relaxed);
}

}  // namespace detail

// Whether an event of this level and target would be delivered now. For
// code that must do work only to build a log line.
bool enabled(std::string_view target, Level level);

// A sink that keeps every record, for tests.
class CaptureSink final : public Sink {
 public:
  void write(const Record& record) override;
  [[nodiscard]] std::vector<Record> records() const;
  // Messages of the records of one target (all targets when empty).
  [[nodiscard]] std::vector<std::string> messages(std::string_view target = {}) const;
  [[nodiscard]] std::size_t size() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<Record> records_;
  std::vector<std::unique_ptr<std::string>> targets_;  // owns copies of targets
};

// Installs a CaptureSink and a filter (TRACE everywhere by default) for its
// lifetime, restoring the previous sink and filter afterwards. Tests only.
class ScopedCapture {
 public:
  explicit ScopedCapture(Level level = Level::Trace);
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;
  CaptureSink& sink() { return *sink_; }

 private:
  std::shared_ptr<CaptureSink> sink_;
  std::shared_ptr<Sink> previous_sink_;
  std::shared_ptr<const Filter> previous_filter_;
};

}  // namespace morvane::log

// The call sites. `target` must be a string literal or otherwise outlive
// the program; the first format argument is the message.
#define MV_LOG(level_, target_, ...)                                                \
  do {                                                                              \
    if (::morvane::log::detail::level_enabled(level_)) {                            \
      static const ::morvane::log::detail::Callsite mv_log_site_{target_, level_};  \
      if (mv_log_site_.enabled()) ::morvane::log::detail::emit(mv_log_site_, __VA_ARGS__); \
    }                                                                               \
  } while (0)

#define MV_ERROR(target_, ...) MV_LOG(::morvane::log::Level::Error, target_, __VA_ARGS__)
#define MV_WARN(target_, ...) MV_LOG(::morvane::log::Level::Warn, target_, __VA_ARGS__)
#define MV_INFO(target_, ...) MV_LOG(::morvane::log::Level::Info, target_, __VA_ARGS__)
#define MV_DEBUG(target_, ...) MV_LOG(::morvane::log::Level::Debug, target_, __VA_ARGS__)
#define MV_TRACE(target_, ...) MV_LOG(::morvane::log::Level::Trace, target_, __VA_ARGS__)

// Rate-limited call sites, for WARN and ERROR lines that can repeat for
// every chunk or message a server sends (see RateLimit).
#define MV_LOG_LIMITED(level_, target_, ...)                                                       \
  do {                                                                                             \
    if (::morvane::log::detail::level_enabled(level_)) {                                           \
      static const ::morvane::log::detail::Callsite mv_log_site_{target_, level_};                 \
      static ::morvane::log::detail::RateLimit mv_log_limit_;                                      \
      if (mv_log_site_.enabled()) ::morvane::log::detail::emit_limited(mv_log_site_, mv_log_limit_, __VA_ARGS__); \
    }                                                                                              \
  } while (0)

#define MV_ERROR_LIMITED(target_, ...) MV_LOG_LIMITED(::morvane::log::Level::Error, target_, __VA_ARGS__)
#define MV_WARN_LIMITED(target_, ...) MV_LOG_LIMITED(::morvane::log::Level::Warn, target_, __VA_ARGS__)
