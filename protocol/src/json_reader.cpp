#include "json_reader.hpp"

#include "json_writer.hpp"
#include "utf8.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>

namespace morvane::protocol::json {

std::string JsonError::display() const { return fmt::format("{} at line {} column {}", message, line, column); }

std::size_t match_name(std::span<const std::string_view> names, std::string_view name) noexcept {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  return names.size();
}

namespace {

// What the tokenizer has taken from the input so far. nlohmann's SAX
// callbacks get no position, so the input is fed through an iterator that
// publishes how far it has been read; an error raised in a callback is
// placed there. Only the position is kept per byte: what the last bytes
// were is looked up in the input when an error needs it.
struct Tracker {
  const char* begin = nullptr;
  const char* pos = nullptr;  // one past the last byte handed out

  [[nodiscard]] std::size_t consumed() const { return static_cast<std::size_t>(pos - begin); }
  [[nodiscard]] char last() const { return pos > begin ? pos[-1] : '\0'; }
  // The last and the one-before-last non-whitespace bytes handed out.
  [[nodiscard]] std::pair<char, char> last_significant() const;
};

constexpr bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::pair<char, char> Tracker::last_significant() const {
  char found[2] = {'\0', '\0'};
  int n = 0;
  for (const char* p = pos; p > begin && n < 2;) {
    --p;
    if (!is_ws(*p)) found[n++] = *p;
  }
  return {found[0], found[1]};
}

class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator(const char* p, Tracker* tracker) : p_(p), tracker_(tracker) {}
  reference operator*() const { return *p_; }
  CountingIterator& operator++() {
    tracker_->pos = ++p_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator old = *this;
    ++*this;
    return old;
  }
  friend bool operator==(const CountingIterator& a, const CountingIterator& b) { return a.p_ == b.p_; }

 private:
  const char* p_;
  Tracker* tracker_;
};

enum class VType : std::uint8_t { Null, Bool, Int, UInt, Float, String, Object, Array };

// One value event of the tokenizer.
struct Value {
  VType type = VType::Null;
  bool b = false;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double d = 0.0;
  std::string_view text;  // String: the decoded text; Float: the number as written
};

enum class FrameKind : std::uint8_t { Object, Array, List, EnumObject, Skip };
enum class EnumState : std::uint8_t { ExpectKey, ExpectNull, ExpectEnd };

constexpr std::size_t kNoKey = std::numeric_limits<std::size_t>::max();
constexpr std::size_t kSkipValue = kNoKey - 1;

struct Frame {
  FrameKind kind = FrameKind::Skip;
  const RecordDesc* record = nullptr;  // Object, Array
  const FieldDesc* field = nullptr;    // List, EnumObject: the field being filled
  void* obj = nullptr;                 // Object, Array: the record; List, EnumObject: the field's owner
  std::uint64_t seen = 0;              // Object: one bit per field seen; EnumObject: the variant index
  std::size_t next = kNoKey;           // Object: pending field; Array: next element; List: elements so far; Skip: depth
  EnumState state = EnumState::ExpectKey;
};

// The deepest nesting of objects and arrays read into records: entering the
// 128th level is refused. Skipped values do not count (they use no stack).
constexpr std::size_t kMaxLevels = 127;

std::string_view kind_expecting(Kind kind) {
  switch (kind) {
    case Kind::Bool: return "a boolean";
    case Kind::U16: return "u16";
    case Kind::I32: return "i32";
    case Kind::U32: return "u32";
    case Kind::I64: return "i64";
    case Kind::U64: return "u64";
    case Kind::F32: return "f32";
    case Kind::Text: return "a string";
    case Kind::List: return "a sequence";
    case Kind::Enum:
    case Kind::Record: break;
  }
  return "a value";
}

std::string_view field_expecting(const FieldDesc& f) {
  if (f.kind == Kind::Record) return f.record->expecting;
  if (f.kind == Kind::Enum) return f.enumeration->expecting;
  return kind_expecting(f.kind);
}

bool is_integer_text(std::string_view text) {
  return text.find_first_of(".eE") == std::string_view::npos;
}

std::string unexpected(const Value& v) {
  switch (v.type) {
    case VType::Null: return "null";
    case VType::Bool: return v.b ? "boolean `true`" : "boolean `false`";
    case VType::Int: return fmt::format("integer `{}`", v.i);
    case VType::UInt: return fmt::format("integer `{}`", v.u);
    case VType::Float:
      // The tokenizer hands integers beyond 64 bits over as floats.
      if (is_integer_text(v.text)) return fmt::format("integer `{}`", v.text);
      return fmt::format("floating point `{}`", v.text);
    case VType::String: {
      std::string out = "string ";
      append_string(out, v.text);
      return out;
    }
    case VType::Object: return "map";
    case VType::Array: return "sequence";
  }
  return "value";
}

// A JSON number with a fraction or exponent, converted to the nearest f32.
// Doubles beyond the f32 range become an infinity of their sign (the plain
// conversion would be undefined behaviour there).
float to_f32(double d) {
  constexpr double kMax = std::numeric_limits<float>::max();
  if (std::isfinite(d) && std::fabs(d) > kMax) {
    // Halfway between FLT_MAX and the next power of two rounds to infinity
    // (FLT_MAX has an odd significand); below that, to FLT_MAX.
    const double halfway = kMax + std::ldexp(1.0, 103);
    const float mag = std::fabs(d) >= halfway ? std::numeric_limits<float>::infinity() : std::numeric_limits<float>::max();
    return d < 0 ? -mag : mag;
  }
  return static_cast<float>(d);
}

// ---- numbers too large for a double ---------------------------------------
//
// nlohmann's tokenizer refuses a number beyond the range of a double
// ("number overflow parsing '1e400'") and stops, even where the number is
// the value of an extra member that is only skipped. Such numbers are found
// beforehand, lexically, and each is replaced in a copy of the text by "0"
// and spaces (same length, so every position stays true); the reader then
// skips a replaced number where it skips values and refuses it with the
// tokenizer's own error where it reads one.

// A number token [begin, end) of the text whose value is beyond a double.
struct Overflow {
  std::size_t begin = 0;
  std::size_t end = 0;
};

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The end of the JSON number that starts at `i`, or `i` when the bytes
// there are not one: -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?
std::size_t number_end(std::string_view text, std::size_t i) {
  const std::size_t n = text.size();
  std::size_t j = i;
  if (j < n && text[j] == '-') ++j;
  if (j >= n || !is_digit(text[j])) return i;
  if (text[j] == '0') {
    ++j;
  } else {
    while (j < n && is_digit(text[j])) ++j;
  }
  if (j < n && text[j] == '.') {
    ++j;
    if (j >= n || !is_digit(text[j])) return i;
    while (j < n && is_digit(text[j])) ++j;
  }
  if (j < n && (text[j] == 'e' || text[j] == 'E')) {
    ++j;
    if (j < n && (text[j] == '+' || text[j] == '-')) ++j;
    if (j >= n || !is_digit(text[j])) return i;
    while (j < n && is_digit(text[j])) ++j;
  }
  return j;
}

// Whether a well-formed JSON number is too large in magnitude for a double
// (a number too small for one is no error: it reads as 0).
bool overflows_double(std::string_view token) {
  const std::size_t exp_at = token.find_first_of("eE");
  std::string_view mantissa = token.substr(0, exp_at);
  if (mantissa.front() == '-') mantissa.remove_prefix(1);
  const std::size_t point = mantissa.find('.');
  const std::string_view int_part = mantissa.substr(0, point);
  const std::string_view frac = point == std::string_view::npos ? std::string_view{} : mantissa.substr(point + 1);
  // Below 309 integer digits and without an exponent, it fits.
  if (exp_at == std::string_view::npos && int_part.size() < 309) return false;
  double value = 0.0;
  if (std::from_chars(token.data(), token.data() + token.size(), value).ec != std::errc::result_out_of_range) {
    return false;
  }
  // Out of range either way: too large when the first significant digit
  // stands at a decimal position of 0 or more.
  std::int64_t exponent = 0;
  if (exp_at != std::string_view::npos) {
    std::size_t k = exp_at + 1;
    const bool negative = token[k] == '-';
    if (token[k] == '+' || token[k] == '-') ++k;
    for (; k < token.size(); ++k) exponent = std::min<std::int64_t>(exponent * 10 + (token[k] - '0'), 1'000'000'000);
    if (negative) exponent = -exponent;
  }
  const std::size_t first = int_part.find_first_not_of('0');
  if (first != std::string_view::npos) {
    return static_cast<std::int64_t>(int_part.size() - 1 - first) + exponent >= 0;
  }
  const std::size_t frac_first = frac.find_first_not_of('0');
  return frac_first != std::string_view::npos && exponent - static_cast<std::int64_t>(frac_first + 1) >= 0;
}

// The numbers of `text` too large for a double, in order. A number counts
// only where a value can begin (at the start, after '[', ',' or ':') and
// where it ends as JSON numbers end; bytes inside strings are passed over.
std::vector<Overflow> find_overflowing_numbers(std::string_view text) {
  std::vector<Overflow> found;
  bool value_may_start = true;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '"') {
      for (++i; i < text.size(); ++i) {
        if (text[i] == '\\') {
          ++i;
        } else if (text[i] == '"') {
          ++i;
          break;
        }
      }
      value_may_start = false;
      continue;
    }
    if (is_ws(c)) {
      ++i;
      continue;
    }
    if ((c == '-' || is_digit(c)) && value_may_start) {
      const std::size_t end = number_end(text, i);
      const bool ends = end < text.size() ? is_ws(text[end]) || text[end] == ',' || text[end] == ']' || text[end] == '}'
                                          : end == text.size();
      if (end > i && ends && overflows_double(text.substr(i, end - i))) found.push_back(Overflow{i, end});
      i = std::max(end, i + 1);
      value_may_start = false;
      continue;
    }
    value_may_start = c == '[' || c == ',' || c == ':';
    ++i;
  }
  return found;
}

class Reader {
 public:
  // `overflows`: the numbers of `original` replaced in `text`.
  Reader(std::string_view text, const RecordDesc& root, void* obj, const Tracker& tracker,
         std::string_view original = {}, std::span<const Overflow> overflows = {})
      : text_(text), original_(original), overflows_(overflows), root_(root), root_obj_(obj), tracker_(tracker) {
    stack_.reserve(8);
  }

  // ---- nlohmann SAX interface ----
  bool null() { return value(Value{}); }
  bool boolean(bool b) {
    Value v;
    v.type = VType::Bool;
    v.b = b;
    return value(v);
  }
  bool number_integer(std::int64_t i) {
    Value v;
    v.type = VType::Int;
    v.i = i;
    return number(v);
  }
  bool number_unsigned(std::uint64_t u) {
    Value v;
    v.type = VType::UInt;
    v.u = u;
    return number(v);
  }
  bool number_float(double d, const std::string& raw) {
    Value v;
    v.type = VType::Float;
    v.d = d;
    v.text = raw;
    return number(v);
  }
  bool string(std::string& s) {
    Value v;
    v.type = VType::String;
    v.text = s;
    return value(v);
  }
  bool binary(nlohmann::json::binary_t&) { return fail("unexpected binary value"); }
  bool start_object(std::size_t) {
    Value v;
    v.type = VType::Object;
    return value(v);
  }
  bool start_array(std::size_t) {
    Value v;
    v.type = VType::Array;
    return value(v);
  }
  bool key(std::string& k);
  bool end_object();
  bool end_array();
  bool parse_error(std::size_t position, const std::string& last_token, const nlohmann::detail::exception& ex);

  [[nodiscard]] bool done() const { return done_; }
  std::optional<JsonError>& error() { return error_; }

  bool fail(std::string message) { return fail_at(std::move(message), error_offset()); }

 private:
  bool number(const Value& v) {
    // The tokenizer reads one byte past a number to see where it ends;
    // that byte is not yet part of the value.
    in_number_ = true;
    const bool ok = overflows_.empty() || !replaced_here() ? value(v) : replaced_number(v);
    in_number_ = false;
    return ok;
  }
  // Whether the number just read is the "0" of a replaced one.
  bool replaced_here() {
    const std::size_t start = error_offset() - 1;
    const auto it = std::lower_bound(overflows_.begin(), overflows_.end(), start,
                                     [](const Overflow& o, std::size_t at) { return o.begin < at; });
    if (it == overflows_.end() || it->begin != start) return false;
    replaced_ = &*it;
    return true;
  }
  // A replaced number is skipped where values are skipped, and refused
  // with the tokenizer's error (placed at its end) where it is read.
  bool replaced_number(const Value& v) {
    const bool skipping =
        !stack_.empty() && (stack_.back().kind == FrameKind::Skip ||
                            (stack_.back().kind == FrameKind::Object && stack_.back().next == kSkipValue));
    if (skipping) return value(v);
    const std::string_view token = original_.substr(replaced_->begin, replaced_->end - replaced_->begin);
    return fail_at(fmt::format("number overflow parsing '{}'", token), replaced_->end);
  }
  std::size_t error_offset() const {
    const char last = tracker_.last();
    const bool lookahead = in_number_ && !(last >= '0' && last <= '9');
    return tracker_.consumed() - (lookahead ? 1 : 0);
  }
  bool fail_at(std::string message, std::size_t offset);
  bool value(const Value& v);
  bool set_field(const FieldDesc& f, void* owner, const Value& v);
  bool enter_record(const RecordDesc& record, void* obj, const Value& v);
  bool push(Frame frame) {
    if (stack_.size() >= kMaxLevels) return fail("recursion limit exceeded");
    stack_.push_back(frame);
    return true;
  }
  void value_done() {
    if (stack_.empty()) done_ = true;
  }
  bool skip_end() {
    Frame& top = stack_.back();
    if (--top.next == 0) stack_.pop_back();
    return true;
  }

  std::string_view text_;
  std::string_view original_;
  std::span<const Overflow> overflows_;
  const Overflow* replaced_ = nullptr;
  const RecordDesc& root_;
  void* root_obj_;
  const Tracker& tracker_;
  std::vector<Frame> stack_;
  bool done_ = false;
  bool in_number_ = false;
  std::optional<JsonError> error_;
};

bool Reader::fail_at(std::string message, std::size_t offset) {
  if (error_) return false;
  offset = std::min(offset, text_.size());
  JsonError e;
  // The message may quote input bytes (the tokenizer's "last read"); keep
  // it valid UTF-8 for whatever log it reaches.
  utf8::append_lossy(e.message, reinterpret_cast<const std::uint8_t*>(message.data()), message.size());
  e.line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text_[i] == '\n') {
      ++e.line;
      line_start = i + 1;
    }
  }
  e.column = offset - line_start;
  error_ = std::move(e);
  return false;
}

bool Reader::value(const Value& v) {
  const bool container = v.type == VType::Object || v.type == VType::Array;
  if (stack_.empty()) {
    if (done_) return fail("trailing characters");
    return enter_record(root_, root_obj_, v);
  }
  Frame& top = stack_.back();
  switch (top.kind) {
    case FrameKind::Skip:
      if (container) ++top.next;
      return true;
    case FrameKind::Object: {
      const std::size_t pending = top.next;
      top.next = kNoKey;
      if (pending == kSkipValue) {
        // An extra member: its value is scanned by the tokenizer and
        // dropped. A container is tracked by a depth counter only, so no
        // input depth can exhaust the stack.
        if (container) stack_.push_back(Frame{FrameKind::Skip, nullptr, nullptr, nullptr, 0, 1});
        return true;
      }
      return set_field(top.record->fields[pending], top.obj, v);
    }
    case FrameKind::Array: {
      if (top.next >= top.record->fields.size()) return fail("trailing characters");
      const FieldDesc& f = top.record->fields[top.next++];
      return set_field(f, top.obj, v);
    }
    case FrameKind::List: {
      const RecordDesc& element = *top.field->record;
      const std::size_t max = top.field->max_elements;
      if (max != 0 && top.next >= max) {
        return fail(fmt::format("invalid length {}, expected at most {} {}", top.next + 1, max, top.field->elements));
      }
      ++top.next;
      if (!container) return fail(fmt::format("invalid type: {}, expected {}", unexpected(v), element.expecting));
      return enter_record(element, top.field->enter(top.obj), v);
    }
    case FrameKind::EnumObject: {
      if (v.type != VType::Null) return fail(fmt::format("invalid type: {}, expected unit", unexpected(v)));
      Scalar s;
      s.u = top.seen;
      top.field->set(top.obj, s);
      top.state = EnumState::ExpectEnd;
      return true;
    }
  }
  return true;
}

bool Reader::enter_record(const RecordDesc& record, void* obj, const Value& v) {
  if (v.type == VType::Object) return push(Frame{FrameKind::Object, &record, nullptr, obj, 0, kNoKey});
  if (v.type == VType::Array) return push(Frame{FrameKind::Array, &record, nullptr, obj, 0, 0});
  return fail(fmt::format("invalid type: {}, expected {}", unexpected(v), record.expecting));
}

bool Reader::set_field(const FieldDesc& f, void* owner, const Value& v) {
  auto invalid_type = [&] { return fail(fmt::format("invalid type: {}, expected {}", unexpected(v), field_expecting(f))); };
  auto invalid_value = [&] { return fail(fmt::format("invalid value: {}, expected {}", unexpected(v), field_expecting(f))); };

  if (v.type == VType::Null) {
    if (!f.optional) return invalid_type();
    if (f.set != nullptr) {
      Scalar s;
      s.null = true;
      f.set(owner, s);
    }
    // An optional record or list given null stays absent.
    value_done();
    return true;
  }

  Scalar s;
  switch (f.kind) {
    case Kind::Record: {
      if (v.type != VType::Object && v.type != VType::Array) return invalid_type();
      return enter_record(*f.record, f.enter(owner), v);
    }
    case Kind::List:
      if (v.type != VType::Array) return invalid_type();
      return push(Frame{FrameKind::List, nullptr, &f, owner, 0, 0});
    case Kind::Enum: {
      if (v.type == VType::Object) return push(Frame{FrameKind::EnumObject, nullptr, &f, owner, 0, 0});
      if (v.type != VType::String) return invalid_type();
      const std::size_t index = match_name(f.enumeration->names, v.text);
      if (index == f.enumeration->names.size()) {
        return fail(fmt::format("unknown variant `{}`, expected {}", v.text, f.enumeration->one_of));
      }
      s.u = index;
      break;
    }
    case Kind::Bool:
      if (v.type != VType::Bool) return invalid_type();
      s.b = v.b;
      break;
    case Kind::Text:
      if (v.type != VType::String) return invalid_type();
      s.s = v.text;
      break;
    case Kind::F32:
      if (v.type == VType::Int) s.f = static_cast<float>(v.i);
      else if (v.type == VType::UInt) s.f = static_cast<float>(v.u);
      else if (v.type == VType::Float) s.f = to_f32(v.d);
      else return invalid_type();
      break;
    case Kind::U16:
    case Kind::U32:
    case Kind::U64: {
      const std::uint64_t max = f.kind == Kind::U16   ? 0xFFFFU
                                : f.kind == Kind::U32 ? 0xFFFF'FFFFU
                                                      : std::numeric_limits<std::uint64_t>::max();
      if (v.type == VType::UInt) {
        if (v.u > max) return invalid_value();
        s.u = v.u;
      } else if (v.type == VType::Int) {
        // The tokenizer hands every integer written with a minus sign over
        // as signed, "-0" included; that one is the integer 0 and fits.
        if (v.i < 0) return invalid_value();
        s.u = static_cast<std::uint64_t>(v.i);
      } else if (v.type == VType::Float && is_integer_text(v.text)) {
        return invalid_value();  // an integer beyond 64 bits
      } else {
        return invalid_type();
      }
      break;
    }
    case Kind::I32:
    case Kind::I64: {
      const std::int64_t min = f.kind == Kind::I32 ? std::numeric_limits<std::int32_t>::min()
                                                   : std::numeric_limits<std::int64_t>::min();
      const std::int64_t max = f.kind == Kind::I32 ? std::numeric_limits<std::int32_t>::max()
                                                   : std::numeric_limits<std::int64_t>::max();
      if (v.type == VType::Int) {
        if (v.i < min || v.i > max) return invalid_value();
        s.i = v.i;
      } else if (v.type == VType::UInt) {
        if (v.u > static_cast<std::uint64_t>(max)) return invalid_value();
        s.i = static_cast<std::int64_t>(v.u);
      } else if (v.type == VType::Float && is_integer_text(v.text)) {
        return invalid_value();
      } else {
        return invalid_type();
      }
      break;
    }
  }
  f.set(owner, s);
  value_done();
  return true;
}

bool Reader::key(std::string& k) {
  Frame& top = stack_.back();
  if (top.kind == FrameKind::Skip) return true;
  if (top.kind == FrameKind::EnumObject) {
    if (top.state != EnumState::ExpectKey) return fail("invalid length 2, expected a map with a single key");
    const EnumDesc& e = *top.field->enumeration;
    const std::size_t index = match_name(e.names, k);
    if (index == e.names.size()) return fail(fmt::format("unknown variant `{}`, expected {}", k, e.one_of));
    top.seen = index;
    top.state = EnumState::ExpectNull;
    return true;
  }
  // Object frame.
  const auto fields = top.record->fields;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].key == k) {
      const std::uint64_t bit = std::uint64_t{1} << i;
      if ((top.seen & bit) != 0) return fail(fmt::format("duplicate field `{}`", k));
      top.seen |= bit;
      top.next = i;
      return true;
    }
  }
  top.next = kSkipValue;
  return true;
}

bool Reader::end_object() {
  Frame& top = stack_.back();
  if (top.kind == FrameKind::Skip) return skip_end();
  if (top.kind == FrameKind::EnumObject) {
    if (top.state != EnumState::ExpectEnd) return fail("invalid length 0, expected a map with a single key");
  } else {
    const auto fields = top.record->fields;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (!fields[i].optional && (top.seen & (std::uint64_t{1} << i)) == 0) {
        return fail(fmt::format("missing field `{}`", fields[i].key));
      }
    }
  }
  stack_.pop_back();
  value_done();
  return true;
}

bool Reader::end_array() {
  Frame& top = stack_.back();
  if (top.kind == FrameKind::Skip) return skip_end();
  if (top.kind == FrameKind::Array && top.next < top.record->fields.size()) {
    return fail(fmt::format("invalid length {}, expected {}", top.next, top.record->length_expecting));
  }
  stack_.pop_back();
  value_done();
  return true;
}

bool Reader::parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
  if (done_) return fail_at("trailing characters", position);
  std::string_view what = ex.what();
  // A closing bracket refused right after a comma. The tokenizer must have
  // refused the bracket itself: the same bytes at the end of an
  // unterminated string are a different fault.
  const bool bracket_refused =
      what.find("- unexpected ']'") != std::string_view::npos || what.find("- unexpected '}'") != std::string_view::npos;
  const auto [last_sig, prev_sig] = tracker_.last_significant();
  if (bracket_refused && (last_sig == ']' || last_sig == '}') && prev_sig == ',') {
    return fail_at("trailing comma", position);
  }
  // nlohmann's text is "[json.exception.parse_error.101] parse error at
  // line 1, column 4: syntax error ..."; the place is given our way instead.
  if (!what.empty() && what.front() == '[') {
    const auto close = what.find("] ");
    if (close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  if (what.starts_with("parse error")) {
    const auto colon = what.find(": ");
    if (colon != std::string_view::npos) what.remove_prefix(colon + 2);
  }
  return fail_at(std::string(what), position);
}

}  // namespace

std::optional<JsonError> read_record(std::string_view original, const RecordDesc& desc, void* record) {
  // Numbers beyond a double are parsed as "0" and spaces, in a copy.
  const std::vector<Overflow> overflows = find_overflowing_numbers(original);
  std::string replaced;
  std::string_view text = original;
  if (!overflows.empty()) {
    replaced.assign(original);
    for (const Overflow& o : overflows) {
      replaced[o.begin] = '0';
      std::fill(replaced.begin() + static_cast<std::ptrdiff_t>(o.begin + 1),
                replaced.begin() + static_cast<std::ptrdiff_t>(o.end), ' ');
    }
    text = replaced;
  }
  Tracker tracker;
  tracker.begin = text.data();
  tracker.pos = text.data();
  Reader reader(text, desc, record, tracker, original, overflows);
  // A byte-order mark is not JSON whitespace; nlohmann would skip it
  // silently, but a peer that sends one does not send what the protocol
  // defines, so the payload is refused.
  if (text.starts_with("\xEF\xBB\xBF")) {
    tracker.pos = text.data() + 1;
    reader.fail("expected value");
    return std::move(reader.error());
  }
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  const bool ok = nlohmann::json::sax_parse(CountingIterator(begin, &tracker), CountingIterator(end, &tracker),
                                            &reader, nlohmann::json::input_format_t::json, true, false);
  if (reader.error()) return std::move(reader.error());
  // nlohmann's tokenizer takes a NUL byte for the end of the input and
  // would accept whatever follows it. A NUL never belongs to valid JSON, so
  // a successful parse whose last byte read is one stopped there: what is
  // left after the value is not whitespace.
  if (ok && reader.done() && tracker.pos > text.data() && tracker.pos[-1] == '\0') {
    reader.fail("trailing characters");
    return std::move(reader.error());
  }
  if (!ok || !reader.done()) {
    tracker.pos = text.data() + text.size();
    reader.fail("EOF while parsing a value");
    return std::move(reader.error());
  }
  return std::nullopt;
}

}  // namespace morvane::protocol::json
