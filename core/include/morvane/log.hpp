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
#pragma once

#include <fmt/args.h>
#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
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
// write(2) per line.
class StderrSink final : public Sink {
 public:
  void write(const Record& record) override;
};

// One line of text for a record, without time stamp or colour:
// "INFO corvella_client::stream: message a=1 b=x".
std::string format_plain(const Record& record);

// Installs a sink or filter for the whole process (nullptr restores the default).
void set_sink(std::shared_ptr<Sink> sink);
void set_filter(std::shared_ptr<const Filter> filter);
std::shared_ptr<Sink> sink();
std::shared_ptr<const Filter> filter();

// Flushes the installed sink (before fork and before exit).
void flush();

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
  [[nodiscard]] bool enabled() {
    const std::uint32_t cached = state_.load(std::memory_order_relaxed);
    const std::uint32_t gen = g_generation.load(std::memory_order_relaxed);
    if ((cached >> 1) == (gen & 0x7fffffffU) && cached != 0) return (cached & 1U) != 0;
    return refresh(gen);
  }
  [[nodiscard]] std::string_view target() const { return target_; }
  [[nodiscard]] Level level() const { return level_; }

 private:
  bool refresh(std::uint32_t gen);
  std::string_view target_;
  Level level_;
  // (generation << 1) | enabled; 0 means never computed (generations start at 1).
  std::atomic<std::uint32_t> state_{0};
};

void deliver(Record& record) noexcept;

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

template <class... A>
void emit(const Callsite& site, fmt::string_view format, const A&... a) noexcept {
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
      static ::morvane::log::detail::Callsite mv_log_site_{target_, level_};        \
      if (mv_log_site_.enabled()) ::morvane::log::detail::emit(mv_log_site_, __VA_ARGS__); \
    }                                                                               \
  } while (0)

#define MV_ERROR(target_, ...) MV_LOG(::morvane::log::Level::Error, target_, __VA_ARGS__)
#define MV_WARN(target_, ...) MV_LOG(::morvane::log::Level::Warn, target_, __VA_ARGS__)
#define MV_INFO(target_, ...) MV_LOG(::morvane::log::Level::Info, target_, __VA_ARGS__)
#define MV_DEBUG(target_, ...) MV_LOG(::morvane::log::Level::Debug, target_, __VA_ARGS__)
#define MV_TRACE(target_, ...) MV_LOG(::morvane::log::Level::Trace, target_, __VA_ARGS__)
