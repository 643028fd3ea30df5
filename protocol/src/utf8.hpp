// UTF-8 validation with maximal-subpart replacement, shared by the text
// field reader and the JSON writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace morvane::protocol::utf8 {

// The UTF-8 bytes of U+FFFD.
inline constexpr char REPLACEMENT[] = "\xEF\xBF\xBD";

// Looks at the sequence starting at p[0] (n > 0 bytes available, p[0] >= 0x80).
// Returns its length when it is a complete well-formed sequence; otherwise 0,
// with `bad` set to the length of its maximal subpart (at least 1): the
// bytes one U+FFFD stands for.
std::size_t sequence(const std::uint8_t* p, std::size_t n, std::size_t& bad) noexcept;

// Appends `n` bytes as UTF-8, each ill-formed sequence replaced by U+FFFD.
void append_lossy(std::string& out, const std::uint8_t* p, std::size_t n);

}  // namespace morvane::protocol::utf8
