// The compact JSON writer of the protocol: objects only, members in the
// order they are written, no whitespace anywhere.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace morvane::protocol::json {

// Appends `text` as a JSON string: '"' and '\\' escaped with a backslash;
// \b \t \n \f \r; other bytes below 0x20 as \u00xx (lower-case hex); 0x7F,
// '/' and non-ASCII unchanged. Ill-formed UTF-8 is written as U+FFFD so the
// output is always valid JSON, whatever bytes a host name or an
// operating-system text holds.
void append_string(std::string& out, std::string_view text);

class Writer {
 public:
  // Starts with room for 128 bytes, enough for the usual record.
  Writer() { out_.reserve(128); }

  void begin_object() {
    out_.push_back('{');
    need_comma_ = false;
  }
  void end_object() {
    out_.push_back('}');
    need_comma_ = true;
  }
  void key(std::string_view name) {
    if (need_comma_) out_.push_back(',');
    append_string(out_, name);
    out_.push_back(':');
    need_comma_ = false;
  }
  void string(std::string_view text) {
    append_string(out_, text);
    need_comma_ = true;
  }
  void boolean(bool b) { raw(b ? "true" : "false"); }
  void null() { raw("null"); }
  void integer(std::int64_t v);
  void unsigned_integer(std::uint64_t v);

  std::string& text() { return out_; }

 private:
  void raw(std::string_view s) {
    out_.append(s);
    need_comma_ = true;
  }
  std::string out_;
  bool need_comma_ = false;
};

}  // namespace morvane::protocol::json
