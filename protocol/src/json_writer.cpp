/*
 * Turns text and integers into compact JSON output. append_string writes a quoted, escaped string,
 * checking each non-ASCII byte run as one UTF-8 sequence through utf8::sequence. Writer's integer
 * methods format decimal digits into a stack buffer and append them through raw, which also
 * records that the next key must be preceded by a comma.
 */
#include "json_writer.hpp"

#include "utf8.hpp"

#include <charconv>

namespace morvane::protocol::json {

void append_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t n = text.size();
  out.push_back('"');
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t c = p[i];
    if (c >= 0x80) {
      std::size_t bad = 0;
      // A valid sequence is copied unchanged; otherwise `bad` counts the bytes one replacement
      // stands for, e.g. a lone 0xC3 before 'a' gives bad = 1, so one U+FFFD is written and 'a' is
      // read next.
      const std::size_t len = utf8::sequence(p + i, n - i, bad);
      if (len != 0) {
        out.append(text.data() + i, len);
        i += len;
      } else {
        out.append(utf8::REPLACEMENT, 3);
        i += bad;
      }
      continue;
    }
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case 0x08: out.append("\\b"); break;
      case 0x09: out.append("\\t"); break;
      case 0x0A: out.append("\\n"); break;
      case 0x0C: out.append("\\f"); break;
      case 0x0D: out.append("\\r"); break;
      default:
        if (c < 0x20) {
          const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
          out.append(esc, 6);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
}

void Writer::integer(std::int64_t v) {
  // 24 bytes exceed the longest int64 text (20 characters for the minimum, sign included), so
  // to_chars cannot run out of room and r.ptr marks the end.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  raw(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
}

void Writer::unsigned_integer(std::uint64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  raw(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
}

}  // namespace morvane::protocol::json
