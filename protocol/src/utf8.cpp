#include "utf8.hpp"

namespace morvane::protocol::utf8 {

std::size_t sequence(const std::uint8_t* p, std::size_t n, std::size_t& bad) noexcept {
  const std::uint8_t lead = p[0];
  std::size_t length = 0;
  std::uint8_t lo = 0x80;  // allowed range of the second byte
  std::uint8_t hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) lo = 0xA0;  // no overlong forms
    if (lead == 0xED) hi = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) lo = 0x90;  // no overlong forms
    if (lead == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    bad = 1;  // a continuation byte, C0, C1 or F5..FF never starts a sequence
    return 0;
  }
  for (std::size_t i = 1; i < length; ++i) {
    const std::uint8_t b = i < n ? p[i] : 0;
    const bool ok = i < n && (i == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF));
    if (!ok) {
      // The bytes before this one were a valid prefix: one replacement
      // stands for all of them, and reading resumes at this byte.
      bad = i;
      return 0;
    }
  }
  return length;
}

void append_lossy(std::string& out, const std::uint8_t* p, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    std::size_t run = i;
    while (run < n && p[run] < 0x80) ++run;
    out.append(reinterpret_cast<const char*>(p + i), run - i);
    i = run;
    if (i >= n) break;
    std::size_t bad = 0;
    const std::size_t len = sequence(p + i, n - i, bad);
    if (len != 0) {
      out.append(reinterpret_cast<const char*>(p + i), len);
      i += len;
    } else {
      out.append(REPLACEMENT, 3);
      i += bad;
    }
  }
}

}  // namespace morvane::protocol::utf8
