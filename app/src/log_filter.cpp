// The log filter: the --logfilter grammar (tags and levels), the filter
// expression grammar shared with MORVANE_LOG, and matching event targets.
#include "morvane/app/logging.hpp"
#include "morvane/app/unicode_lowercase.hpp"

#include <utility>

namespace morvane::app {

namespace {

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
    // Only a is folded to lower case and b is compared as given. So the lowercase LEVELS words
    // match "WARN" or "Warn", but a b holding upper-case letters never matches.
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
  // Matches the directive itself or anything below it after "::". Directive "a::b" matches "a::b"
  // and "a::b::c" but not "a::bc".
  return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
}

struct ParsedDirective {
  std::optional<std::string> target;  // nothing for a bare level
  log::Level level;
};

Result<ParsedDirective> parse_directive(std::string_view text) {
  const std::string_view directive = trim(text);
  if (directive.empty()) return std::unexpected(Error("empty log filter directive"));
  // Splits at the first '='. Text without one is a bare level for every target, such as "debug".
  // Text after the first '=' that holds another '=' fails as a level.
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
  // Reached only for a value outside the listed enumerators.
  return "off";
}

// Calls `each` with every text between commas, empty ones included.
template <class F>
void for_each_comma_item(std::string_view text, F&& each) {
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    // Empty text calls `each` once with an empty item, and "a,,b" gives "a", "", "b".
    if (comma == std::string_view::npos) {
      each(text.substr(start));
      return;
    }
    each(text.substr(start, comma - start));
    start = comma + 1;
  }
}

}  // namespace

std::string parse_log_filter_item(std::string_view item) {
  std::string_view tag = item;
  std::string_view level = "info";
  // The item is "tag:level", and without a colon the level is "info". "Net:warning" becomes tag
  // "Net" and level "warn", then "net=warn" unless LOG_TAG_TARGETS renames "net". The level is not
  // checked here; the strict parse later decides.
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
  // "*" becomes a bare level, so "*:debug" gives "debug".
  if (tag == "*") return std::string(level);
  // The tag is lowercased before the table lookup, and a tag missing from the table stays as the
  // lowercased target.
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
    // Every item, empty ones included, yields an entry, so the joined expression has one entry per
    // comma item.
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
  // A later bare level replaces an earlier one; "info,debug" keeps debug.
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
    // After the first bad directive the rest are skipped, so the reported error is always the
    // first one.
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
    // Empty and unparsable items are dropped silently, so the valid ones still take effect.
    if (trim(text).empty()) return;
    if (auto parsed = parse_directive(text)) add_directive(filter->bare_, filter->directives_, std::move(*parsed));
  });
  return filter;
}

log::Level TargetLevelFilter::level_for(std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    // The longest matching directive wins. With "a=warn,a::b=debug", target "a::b::c" gets debug
    // and "a::x" gets warn. Two different matching directives can never have the same length,
    // because both would be prefixes of the target of equal size.
    if (target_matches(d.target, target) && (best == nullptr || d.target.size() > best->target.size())) best = &d;
  }
  if (best != nullptr) return best->level;
  // With no matching directive, the bare level applies, else Error.
  return bare_.value_or(log::Level::Error);
}

bool TargetLevelFilter::enabled(std::string_view target, log::Level level) const {
  // A record at level Off is never enabled. Otherwise the record's level must not exceed the limit
  // found for its target.
  return level != log::Level::Off && level <= level_for(target);
}

log::Level TargetLevelFilter::max_level() const {
  // Starts from the same default as level_for, then takes the largest level over all directives.
  log::Level most = bare_.value_or(log::Level::Error);
  for (const auto& d : directives_) most = std::max(most, d.level);
  return most;
}

std::string TargetLevelFilter::expression() const {
  std::string out;
  // Writes the bare level first, then the directives in first-seen order with merged levels.
  // "a=warn,debug,a=trace" comes back as "debug,a=trace", which parses to the same filter.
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
  // MORVANE_LOG wins only when set and valid UTF-8. Its text is kept verbatim and parsed
  // leniently, so --logfilter is ignored entirely.
  if (environment && is_valid_utf8(*environment)) {
    selection.from_environment = true;
    selection.expression = std::string(*environment);
    selection.filter = TargetLevelFilter::parse_lenient(*environment);
    return selection;
  }
  selection.expression = log_filter_expression(logfilter);
  // The translated --logfilter is parsed strictly. Any bad item discards the whole filter in
  // favour of plain "info".
  auto strict = TargetLevelFilter::parse(selection.expression);
  if (strict) {
    selection.filter = std::move(*strict);
  } else {
    selection.expression = "info";
    selection.filter = TargetLevelFilter::parse_lenient("info");
  }
  return selection;
}

}  // namespace morvane::app
