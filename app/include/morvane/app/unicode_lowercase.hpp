// Unicode helpers for the --logfilter tags and the log environment.
#pragma once

#include <string>
#include <string_view>

namespace morvane::app {

// Full Unicode lower-casing of UTF-8 text (special and final-sigma rules
// included); bytes that are not valid UTF-8 are kept as they are.
std::string unicode_lowercase(std::string_view text);

// Whether `text` is valid UTF-8 (no overlong forms, surrogates or values
// above U+10FFFF).
bool is_valid_utf8(std::string_view text) noexcept;

}  // namespace morvane::app
