// Unicode lower-casing for the --logfilter tags.
//
// A --logfilter tag is looked up in a table of lower-case tags after
// lower-casing it with the full Unicode rules, so that a tag typed in another
// case ("FLAC", "Stream") selects the same target, and a tag in a script with
// special rules (the Turkish dotted capital I, the Greek final sigma) is
// lower-cased the way a user of that script expects before it becomes a
// filter target. The C library's towlower covers single characters only, and
// only in a UTF-8 locale; the two context rules are applied here by hand, and
// bytes that are not valid UTF-8 are kept as they are.
#include "morvane/app/unicode_lowercase.hpp"

#include <locale.h>
#include <wctype.h>

#include <cstdint>
#include <vector>

namespace morvane::app {

namespace {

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

}  // namespace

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

}  // namespace morvane::app
