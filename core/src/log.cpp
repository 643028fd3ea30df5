#include "morvane/log.hpp"

#include <unistd.h>

#include <cerrno>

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

}  // namespace

namespace detail {

std::atomic<std::uint8_t> g_max_level{static_cast<std::uint8_t>(Level::Info)};
std::atomic<std::uint32_t> g_generation{1};

bool Callsite::refresh(std::uint32_t) {
  const std::uint32_t gen = g_generation.load(std::memory_order_acquire);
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

}  // namespace detail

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

std::string format_plain(const Record& record) {
  std::string line;
  line.reserve(record.target.size() + record.message.size() + 16);
  line.append(level_name(record.level));
  line += ' ';
  line.append(record.target);
  line += ": ";
  line += record.message;
  for (const auto& f : record.fields) {
    line += ' ';
    line.append(f.name);
    line += '=';
    line += f.value;
  }
  return line;
}

void StderrSink::write(const Record& record) {
  std::string line = format_plain(record);
  line += '\n';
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
    if (auto s = sink()) s->flush();
  } catch (...) {
  }
}

bool enabled(std::string_view target, Level level) {
  return detail::level_enabled(level) && filter()->enabled(target, level);
}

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
  set_filter(previous_filter_);
  set_sink(previous_sink_);
}

}  // namespace morvane::log
