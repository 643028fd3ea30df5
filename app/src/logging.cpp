#include "morvane/app/logging.hpp"

#include <fcntl.h>
#include <locale.h>
#include <unistd.h>
#include <wctype.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <utility>

namespace morvane::app {

namespace {

constexpr const char* LOGGING_TARGET = "morvane_client::logging";

// ---------------------------------------------------------------------------
// UTF-8 and Unicode case

// One decoded unit of UTF-8 text: a code point, or a byte that does not
// start a valid sequence (`valid` false, `code` the byte).
struct Unit {
  char32_t code;
  std::uint8_t length;
  bool valid;
};

Unit decode_utf8(std::string_view s, std::size_t i) noexcept {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) return {b0, 1, true};
  const auto invalid = Unit{b0, 1, false};
  std::size_t length = 0;
  char32_t code = 0;
  char32_t min = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2, code = b0 & 0x1FU, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3, code = b0 & 0x0FU, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4, code = b0 & 0x07U, min = 0x10000;
  } else {
    return invalid;
  }
  if (i + length > s.size()) return invalid;
  for (std::size_t k = 1; k < length; ++k) {
    const unsigned char b = byte(i + k);
    if ((b & 0xC0U) != 0x80U) return invalid;
    code = (code << 6) | (b & 0x3FU);
  }
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return invalid;
  return {code, static_cast<std::uint8_t>(length), true};
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The C library's UTF-8 character tables (simple case mappings of all of
// Unicode), or nullptr when the C.UTF-8 locale is missing; then only ASCII
// letters change case.
locale_t utf8_ctype() noexcept {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

char32_t simple_lower(char32_t c) noexcept {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  const locale_t loc = utf8_ctype();
  return loc ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc)) : c;
}

// Letters that have case (Unicode "Cased"), from the C library's tables.
bool is_cased(char32_t c) noexcept {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  const locale_t loc = utf8_ctype();
  if (!loc) return false;
  const auto w = static_cast<wint_t>(c);
  return iswlower_l(w, loc) || iswupper_l(w, loc) || towlower_l(w, loc) != w || towupper_l(w, loc) != w;
}

// Characters skipped when looking for the word around a capital sigma
// (Unicode "Case_Ignorable"): apostrophes, word-internal punctuation,
// modifier letters and symbols, combining marks and format characters. The
// common blocks, not the whole property.
bool is_case_ignorable(char32_t c) noexcept {
  switch (c) {
    case 0x27: case 0x2E: case 0x3A: case 0x5E: case 0x60: case 0xA8: case 0xAD: case 0xAF:
    case 0xB4: case 0xB7: case 0xB8: case 0x2018: case 0x2019: case 0x2024: case 0x2027:
    case 0x387: case 0xFE13: case 0xFE52: case 0xFE55: case 0xFF07: case 0xFF0E: case 0xFF1A:
    case 0xFEFF:
      return true;
    default:
      break;
  }
  const auto in = [c](char32_t lo, char32_t hi) { return c >= lo && c <= hi; };
  return in(0x2B0, 0x36F) || in(0x374, 0x375) || in(0x384, 0x385) || in(0x483, 0x489) ||
         in(0x591, 0x5BD) || in(0x610, 0x61A) || in(0x64B, 0x65F) || in(0x1AB0, 0x1AFF) ||
         in(0x1D2C, 0x1D6A) || in(0x1DC0, 0x1DFF) || in(0x1FBD, 0x1FC1) || in(0x1FCD, 0x1FCF) ||
         in(0x1FDD, 0x1FDF) || in(0x1FED, 0x1FEF) || in(0x1FFD, 0x1FFE) || in(0x200B, 0x200F) ||
         in(0x202A, 0x202E) || in(0x2060, 0x2064) || in(0x20D0, 0x20F0) || in(0xFE00, 0xFE0F) ||
         in(0xFE20, 0xFE2F) || in(0xE0001, 0xE007F) || in(0xE0100, 0xE01EF);
}

// Whether, walking from `units[start]` in direction `step`, the first unit
// that is not case-ignorable is a cased letter.
bool cased_beyond_ignorables(const std::vector<Unit>& units, std::ptrdiff_t start, std::ptrdiff_t step) {
  for (std::ptrdiff_t k = start; k >= 0 && k < static_cast<std::ptrdiff_t>(units.size()); k += step) {
    const Unit& u = units[static_cast<std::size_t>(k)];
    if (!u.valid) return false;
    if (is_case_ignorable(u.code)) continue;
    return is_cased(u.code);
  }
  return false;
}

// ---------------------------------------------------------------------------
// Filter expressions

bool is_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) noexcept {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

bool ascii_iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (x != b[i]) return false;
  }
  return true;
}

// A target is any non-empty text without white space, control characters,
// ',' or '='.
bool valid_target(std::string_view target) noexcept {
  if (target.empty()) return false;
  for (char ch : target) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F || c == ' ' || c == ',' || c == '=') return false;
  }
  return true;
}

// Whether an event target lies at or below a directive target.
bool target_matches(std::string_view directive, std::string_view target) noexcept {
  if (!target.starts_with(directive)) return false;
  return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
}

struct ParsedDirective {
  std::optional<std::string> target;  // nothing for a bare level
  log::Level level;
};

Result<ParsedDirective> parse_directive(std::string_view text) {
  const std::string_view directive = trim(text);
  if (directive.empty()) return std::unexpected(Error("empty log filter directive"));
  const std::size_t eq = directive.find('=');
  if (eq == std::string_view::npos) {
    const auto level = parse_log_level(directive);
    if (!level) return std::unexpected(Error(fmt::format("invalid log filter directive '{}': not a level", directive)));
    return ParsedDirective{std::nullopt, *level};
  }
  const std::string_view target = trim(directive.substr(0, eq));
  const std::string_view level_text = trim(directive.substr(eq + 1));
  if (!valid_target(target)) {
    return std::unexpected(Error(fmt::format("invalid log filter directive '{}': bad target", directive)));
  }
  const auto level = parse_log_level(level_text);
  if (!level) {
    return std::unexpected(Error(fmt::format("invalid log filter directive '{}': unknown level '{}'", directive, level_text)));
  }
  return ParsedDirective{std::string(target), *level};
}

std::string_view level_word(log::Level level) noexcept {
  switch (level) {
    case log::Level::Off: return "off";
    case log::Level::Error: return "error";
    case log::Level::Warn: return "warn";
    case log::Level::Info: return "info";
    case log::Level::Debug: return "debug";
    case log::Level::Trace: return "trace";
  }
  return "off";
}

// Calls `each` with every text between commas, empty ones included.
template <class F>
void for_each_comma_item(std::string_view text, F&& each) {
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) {
      each(text.substr(start));
      return;
    }
    each(text.substr(start, comma - start));
    start = comma + 1;
  }
}

std::optional<std::string_view> view_of(const char* value) noexcept {
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
}

// ---------------------------------------------------------------------------
// Line formatting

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

// Appends text with control characters escaped, so that a message (which may
// carry text from the network) never breaks the line or drives the terminal:
// "\n", "\r", and "\xNN" for the other C0 controls and DEL; C1 controls
// (U+0080..U+009F) as "\u{NN}". Tabs and everything else pass unchanged.
void append_escaped(fmt::memory_buffer& out, std::string_view text) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::size_t plain = 0;
  const auto flush_plain = [&](std::size_t upto) {
    out.append(text.data() + plain, text.data() + upto);
  };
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
      append(out, "\\n");
    } else if (c == '\r') {
      append(out, "\\r");
    } else {
      const char esc[] = {'\\', 'x', HEX[c >> 4], HEX[c & 0xF]};
      out.append(esc, esc + sizeof esc);
    }
    plain = i + 1;
  }
  flush_plain(text.size());
}

// Whether a logger was installed in this process.
std::atomic<bool> g_installed{false};

}  // namespace

// ---------------------------------------------------------------------------
// Items and expressions

std::string unicode_lowercase(std::string_view text) {
  std::vector<Unit> units;
  units.reserve(text.size());
  bool ascii = true;
  for (std::size_t i = 0; i < text.size();) {
    const Unit u = decode_utf8(text, i);
    if (!u.valid || u.code >= 0x80) ascii = false;
    units.push_back(u);
    i += u.length;
  }
  std::string out;
  out.reserve(text.size());
  if (ascii) {
    for (char c : text) out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    return out;
  }
  for (std::size_t k = 0; k < units.size(); ++k) {
    const Unit& u = units[k];
    if (!u.valid) {
      out += static_cast<char>(u.code);
    } else if (u.code == 0x130) {
      // Capital I with dot above lowers to "i" and a combining dot above.
      append_utf8(out, U'i');
      append_utf8(out, 0x307);
    } else if (u.code == 0x3A3) {
      // Capital sigma is final (ς) at the end of a word: after a cased
      // letter and not before one, looking past case-ignorable characters.
      const auto kk = static_cast<std::ptrdiff_t>(k);
      const bool final = cased_beyond_ignorables(units, kk - 1, -1) && !cased_beyond_ignorables(units, kk + 1, 1);
      append_utf8(out, final ? 0x3C2 : 0x3C3);
    } else {
      append_utf8(out, simple_lower(u.code));
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view text) noexcept {
  for (std::size_t i = 0; i < text.size();) {
    const Unit u = decode_utf8(text, i);
    if (!u.valid) return false;
    i += u.length;
  }
  return true;
}

std::string parse_log_filter_item(std::string_view item) {
  std::string_view tag = item;
  std::string_view level = "info";
  if (const std::size_t colon = item.find(':'); colon != std::string_view::npos) {
    tag = item.substr(0, colon);
    level = item.substr(colon + 1);
  }
  if (level == "warning") {
    level = "warn";
  } else if (level == "notice") {
    level = "info";
  } else if (level == "fatal") {
    level = "error";
  }
  if (tag == "*") return std::string(level);
  std::string target = unicode_lowercase(tag);
  for (const auto& entry : LOG_TAG_TARGETS) {
    if (entry.tag == target) {
      target.assign(entry.target);
      break;
    }
  }
  target += '=';
  target.append(level);
  return target;
}

std::string log_filter_expression(std::string_view logfilter) {
  std::string expression;
  bool first = true;
  for_each_comma_item(logfilter, [&](std::string_view item) {
    if (!first) expression += ',';
    first = false;
    expression += parse_log_filter_item(item);
  });
  return expression;
}

std::optional<log::Level> parse_log_level(std::string_view text) noexcept {
  static constexpr std::pair<std::string_view, log::Level> LEVELS[] = {
      {"off", log::Level::Off},     {"error", log::Level::Error}, {"warn", log::Level::Warn},
      {"info", log::Level::Info},   {"debug", log::Level::Debug}, {"trace", log::Level::Trace},
  };
  for (const auto& [word, level] : LEVELS) {
    if (ascii_iequals(text, word)) return level;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// The filter

namespace {

// Adds a parsed directive; a repeated target or bare level keeps the last.
void add_directive(std::optional<log::Level>& bare, std::vector<TargetLevelFilter::Directive>& directives,
                   ParsedDirective parsed) {
  if (!parsed.target) {
    bare = parsed.level;
    return;
  }
  for (auto& d : directives) {
    if (d.target == *parsed.target) {
      d.level = parsed.level;
      return;
    }
  }
  directives.push_back({std::move(*parsed.target), parsed.level});
}

}  // namespace

Result<std::shared_ptr<const TargetLevelFilter>> TargetLevelFilter::parse(std::string_view expression) {
  auto filter = std::make_shared<TargetLevelFilter>();
  std::optional<Error> failure;
  for_each_comma_item(expression, [&](std::string_view text) {
    if (failure) return;
    auto parsed = parse_directive(text);
    if (!parsed) {
      failure = std::move(parsed.error());
      return;
    }
    add_directive(filter->bare_, filter->directives_, std::move(*parsed));
  });
  if (failure) return std::unexpected(std::move(*failure));
  return filter;
}

std::shared_ptr<const TargetLevelFilter> TargetLevelFilter::parse_lenient(std::string_view expression) {
  auto filter = std::make_shared<TargetLevelFilter>();
  for_each_comma_item(expression, [&](std::string_view text) {
    if (trim(text).empty()) return;
    if (auto parsed = parse_directive(text)) add_directive(filter->bare_, filter->directives_, std::move(*parsed));
  });
  return filter;
}

log::Level TargetLevelFilter::level_for(std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    if (target_matches(d.target, target) && (best == nullptr || d.target.size() > best->target.size())) best = &d;
  }
  if (best != nullptr) return best->level;
  return bare_.value_or(log::Level::Error);
}

bool TargetLevelFilter::enabled(std::string_view target, log::Level level) const {
  return level != log::Level::Off && level <= level_for(target);
}

log::Level TargetLevelFilter::max_level() const {
  log::Level most = bare_.value_or(log::Level::Error);
  for (const auto& d : directives_) most = std::max(most, d.level);
  return most;
}

std::string TargetLevelFilter::expression() const {
  std::string out;
  if (bare_) out.append(level_word(*bare_));
  for (const auto& d : directives_) {
    if (!out.empty()) out += ',';
    out += d.target;
    out += '=';
    out.append(level_word(d.level));
  }
  return out;
}

LogFilterSelection select_log_filter(std::string_view logfilter, std::optional<std::string_view> environment) {
  LogFilterSelection selection;
  if (environment && is_valid_utf8(*environment)) {
    selection.from_environment = true;
    selection.expression = std::string(*environment);
    selection.filter = TargetLevelFilter::parse_lenient(*environment);
    return selection;
  }
  selection.expression = log_filter_expression(logfilter);
  auto strict = TargetLevelFilter::parse(selection.expression);
  if (strict) {
    selection.filter = std::move(*strict);
  } else {
    selection.expression = "info";
    selection.filter = TargetLevelFilter::parse_lenient("info");
  }
  return selection;
}

bool log_colours_enabled(std::optional<std::string_view> no_color) noexcept {
  return !(no_color && !no_color->empty() && is_valid_utf8(*no_color));
}

// ---------------------------------------------------------------------------
// Lines and sinks

std::int64_t wall_clock_us() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
}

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
  append_escaped(out, record.message);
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
    append_escaped(out, field.value);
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
    append_log_line(line, record, clock_(), colours_);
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

Result<void> install_logger(std::shared_ptr<log::Sink> sink, std::shared_ptr<const log::Filter> filter) {
  if (g_installed.exchange(true)) return std::unexpected(Error("Unable to install global subscriber"));
  // The sink first: until the filter changes, the facade's default filter
  // still decides, so no event reaches the new sink under the old rules.
  log::set_sink(std::move(sink));
  log::set_filter(std::move(filter));
  return {};
}

Result<void> install_stderr_logger(bool colours, std::shared_ptr<const log::Filter> filter) {
  return install_logger(std::make_shared<LineSink>(STDERR_FILENO, false, colours), std::move(filter));
}

void emit_syslog_mapped_event() {
  MV_DEBUG(LOGGING_TARGET, "Log sink 'system' mapped to stderr (syslog not available)");
}

Result<void> init_logging(std::string_view logsink, std::string_view logfilter) {
  if (g_installed.load()) return std::unexpected(Error("Unable to install global subscriber"));
  const bool colours = log_colours_enabled(view_of(std::getenv("NO_COLOR")));
  auto opened = open_log_sink(logsink, colours);
  if (!opened) return std::unexpected(std::move(opened.error()));
  LogFilterSelection selection = select_log_filter(logfilter, view_of(std::getenv(LOG_FILTER_ENV)));
  switch (opened->kind) {
    case LogSinkKind::Stderr:
      return install_stderr_logger(colours, std::move(selection.filter));
    case LogSinkKind::System: {
      auto installed = install_stderr_logger(colours, std::move(selection.filter));
      if (installed) emit_syslog_mapped_event();
      return installed;
    }
    case LogSinkKind::Stdout:
    case LogSinkKind::Null:
    case LogSinkKind::File:
      break;
  }
  return install_logger(std::move(opened->sink), std::move(selection.filter));
}

}  // namespace morvane::app
