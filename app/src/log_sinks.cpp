// Log lines and sinks: the line format (time, level, target, message,
// fields, optional colours, control characters escaped) and the sinks that
// write whole lines to a descriptor.
#include "morvane/app/logging.hpp"
#include "morvane/app/unicode_lowercase.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace morvane::app {

namespace {


constexpr std::string_view RESET = "\x1b[0m";
constexpr std::string_view DIM = "\x1b[2m";
constexpr std::string_view ITALIC = "\x1b[3m";

std::string_view level_colour(log::Level level) noexcept {
  switch (level) {
    case log::Level::Error: return "\x1b[31m";
    case log::Level::Warn: return "\x1b[33m";
    case log::Level::Info: return "\x1b[32m";
    case log::Level::Debug: return "\x1b[34m";
    case log::Level::Trace: return "\x1b[35m";
    case log::Level::Off: break;
  }
  return "";
}

void append(fmt::memory_buffer& out, std::string_view s) { out.append(s.data(), s.data() + s.size()); }

void append_digits(fmt::memory_buffer& out, std::int64_t value, int width) {
  char digits[20];
  for (int i = width - 1; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out.append(digits, digits + width);
}

// "YYYY-MM-DDTHH:MM:SS.uuuuuuZ" in UTC. Days to civil date after the
// well-known proleptic Gregorian algorithm, to avoid the C library's calls.
void append_timestamp(fmt::memory_buffer& out, std::int64_t unix_us) {
  std::int64_t seconds = unix_us / 1'000'000;
  std::int64_t micros = unix_us % 1'000'000;
  if (micros < 0) micros += 1'000'000, seconds -= 1;
  std::int64_t days = seconds / 86400;
  std::int64_t rem = seconds % 86400;
  if (rem < 0) rem += 86400, days -= 1;
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  if (year < 0 || year > 9999) {
    fmt::format_to(std::back_inserter(out), "{}", year);
  } else {
    append_digits(out, year, 4);
  }
  out.push_back('-');
  append_digits(out, month, 2);
  out.push_back('-');
  append_digits(out, day, 2);
  out.push_back('T');
  append_digits(out, rem / 3600, 2);
  out.push_back(':');
  append_digits(out, rem / 60 % 60, 2);
  out.push_back(':');
  append_digits(out, rem % 60, 2);
  out.push_back('.');
  append_digits(out, micros, 6);
  out.push_back('Z');
}

}  // namespace

bool log_colours_enabled(std::optional<std::string_view> no_color) noexcept {
  return !(no_color && !no_color->empty() && is_valid_utf8(*no_color));
}

// ---------------------------------------------------------------------------
// Lines and sinks

void append_log_line(fmt::memory_buffer& out, const log::Record& record, std::int64_t unix_us, bool colours) {
  // The level right-aligned in five columns after one separating space.
  std::string_view level = log::level_name(record.level);
  if (colours) append(out, DIM);
  append_timestamp(out, unix_us);
  if (colours) append(out, RESET);
  for (std::size_t pad = level.size(); pad < 6; ++pad) out.push_back(' ');
  if (colours) append(out, level_colour(record.level));
  append(out, level);
  if (colours) append(out, RESET);
  out.push_back(' ');
  if (colours) append(out, DIM);
  append(out, record.target);
  out.push_back(':');
  if (colours) append(out, RESET);
  out.push_back(' ');
  log::append_escaped(out, record.message);
  for (const auto& field : record.fields) {
    out.push_back(' ');
    if (colours) append(out, ITALIC);
    append(out, field.name);
    if (colours) {
      append(out, RESET);
      append(out, DIM);
    }
    out.push_back('=');
    if (colours) append(out, RESET);
    log::append_escaped(out, field.value);
  }
  out.push_back('\n');
}

std::string format_log_line(const log::Record& record, std::int64_t unix_us, bool colours) {
  fmt::memory_buffer buffer;
  append_log_line(buffer, record, unix_us, colours);
  return fmt::to_string(buffer);
}

LineSink::LineSink(int fd, bool owns_fd, bool colours, WallClock clock) noexcept
    : fd_(fd), owns_fd_(owns_fd), colours_(colours), clock_(clock != nullptr ? clock : &wall_clock_us) {}

LineSink::~LineSink() {
  if (owns_fd_ && fd_ >= 0) ::close(fd_);
}

void LineSink::write(const log::Record& record) noexcept {
  try {
    // Formatted outside the lock, in a buffer on the stack for usual lines.
    fmt::memory_buffer line;
    // A deferred event carries its own time; the others happen now.
    append_log_line(line, record, record.unix_us != 0 ? record.unix_us : clock_(), colours_);
    if (fd_ < 0) return;
    std::lock_guard lock(mutex_);
    if (mid_line_) {
      // The end of the cut line goes first; while even that is refused,
      // the new line is dropped too rather than glued to the cut one.
      if (write_all("\n", 1) != 1) return;
      mid_line_ = false;
    }
    const std::size_t written = write_all(line.data(), line.size());
    mid_line_ = written > 0 && written < line.size();
  } catch (...) {
    // Out of memory for a very long line: the line is dropped.
  }
}

std::size_t LineSink::write_all(const char* data, std::size_t size) noexcept {
  std::size_t written = 0;
  while (written < size) {
    const ssize_t n = ::write(fd_, data + written, size - written);
    if (n < 0 && errno == EINTR) continue;
    // A full disk, a closed pipe or a non-blocking descriptor that would
    // block: the rest of the line is dropped rather than retried forever.
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  return written;
}

Result<OpenedLogSink> open_log_sink(std::string_view logsink, bool colours) {
  if (logsink == "stdout" || logsink.empty()) {
    return OpenedLogSink{LogSinkKind::Stdout, std::make_shared<LineSink>(STDOUT_FILENO, false, colours)};
  }
  if (logsink == "stderr") {
    return OpenedLogSink{LogSinkKind::Stderr, std::make_shared<LineSink>(STDERR_FILENO, false, colours)};
  }
  if (logsink == "system") {
    return OpenedLogSink{LogSinkKind::System, std::make_shared<LineSink>(STDERR_FILENO, false, colours)};
  }
  if (logsink == "null") {
    return OpenedLogSink{LogSinkKind::Null, std::make_shared<LineSink>(-1, false, colours)};
  }
  if (logsink.starts_with("file:")) {
    const std::string path(logsink.substr(5));
    if (path.find('\0') != std::string::npos) {
      // The system call would see only the part before the NUL: a file
      // other than the one named.
      char buf[256];
      return std::unexpected(
          Error(fmt::format("failed to open log file {}: {}", path, strerror_r(EINVAL, buf, sizeof buf))));
    }
    int fd = -1;
    do {
      fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      char buf[256];
      const char* text = strerror_r(errno, buf, sizeof buf);
      return std::unexpected(Error(fmt::format("failed to open log file {}: {}", path, text)));
    }
    return OpenedLogSink{LogSinkKind::File, std::make_shared<LineSink>(fd, true, false)};
  }
  return std::unexpected(
      Error(fmt::format("invalid log sink: {} (expected stdout|stderr|null|system|file:<path>)", logsink)));
}

}  // namespace morvane::app
