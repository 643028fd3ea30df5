// Custom-message kinds: the control command writer, the fade-out length and
// the cover-art type.
#include "morvane/protocol/custom.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace morvane::protocol;
using Kind = ControlCommand::Kind;

// Seeds the buffer with a '>' marker. This proves that serialize appends after existing content
// and keeps it. The helper returns only the appended text, without the marker.
std::string written(const ControlCommand& c) {
  std::vector<std::uint8_t> out = {'>'};  // appends to what is there
  EXPECT_TRUE(c.serialize(out));
  EXPECT_EQ(out.front(), '>');
  return std::string(out.begin() + 1, out.end());
}

TEST(ControlCommand, EveryVariantWritesItsExactText) {
  struct Case {
    ControlCommand command;
    const char* text;
  };
  // Each entry pairs one variant with its exact text. Seek writes both members, with null for an
  // absent one. Extreme int64 and uint64 values must come out as full decimal integers.
  const Case cases[] = {
      {ControlCommand::simple(Kind::Play), R"({"cmd":"play"})"},
      {ControlCommand::simple(Kind::Pause), R"({"cmd":"pause"})"},
      {ControlCommand::simple(Kind::Stop), R"({"cmd":"stop"})"},
      {ControlCommand::simple(Kind::Next), R"({"cmd":"next"})"},
      {ControlCommand::simple(Kind::Previous), R"({"cmd":"previous"})"},
      {ControlCommand::seek(std::nullopt, -5000), R"({"cmd":"seek","position_ms":null,"offset_ms":-5000})"},
      {ControlCommand::seek(std::nullopt, std::nullopt), R"({"cmd":"seek","position_ms":null,"offset_ms":null})"},
      {ControlCommand::seek(1234, std::numeric_limits<std::int64_t>::min()),
       R"({"cmd":"seek","position_ms":1234,"offset_ms":-9223372036854775808})"},
      {ControlCommand::shuffle(true), R"({"cmd":"shuffle","enabled":true})"},
      {ControlCommand::shuffle(false), R"({"cmd":"shuffle","enabled":false})"},
      {ControlCommand::repeat(RepeatMode::Off), R"({"cmd":"repeat","mode":"off"})"},
      {ControlCommand::repeat(RepeatMode::Track), R"({"cmd":"repeat","mode":"track"})"},
      {ControlCommand::repeat(RepeatMode::Playlist), R"({"cmd":"repeat","mode":"playlist"})"},
      {ControlCommand::playlist(0, std::numeric_limits<std::uint64_t>::max()),
       R"({"cmd":"playlist","index":0,"track":18446744073709551615})"},
      {ControlCommand::simple(Kind::PlaylistNext), R"({"cmd":"playlist_next"})"},
      {ControlCommand::simple(Kind::PlaylistPrevious), R"({"cmd":"playlist_previous"})"},
  };
  for (const auto& c : cases) {
    const std::string text = written(c.command);
    // Compares byte for byte, so member order, spacing and number formatting all count.
    EXPECT_EQ(text, c.text);
    // The same members in the same order through the oracle writer.
    EXPECT_EQ(nlohmann::ordered_json::parse(text).dump(), text);
  }
  // {"cmd":"pause"} is 15 bytes, so the writer adds no whitespace and no terminator.
  EXPECT_EQ(written(ControlCommand::simple(Kind::Pause)).size(), 15U);
}

TEST(ControlCommand, RepeatModeField) {
  std::string out;
  serialize_repeat_mode_field(out, RepeatMode::Track);
  EXPECT_EQ(out, R"("mode":"track")");
  EXPECT_EQ(repeat_mode_from_str("playlist"), RepeatMode::Playlist);
  // Name matching is case sensitive: "Track" is refused, not mapped to RepeatMode::Track.
  EXPECT_EQ(repeat_mode_from_str("Track"), std::nullopt);
}

TEST(CustomPayloads, FadeOutLength) {
  struct Case {
    std::vector<std::uint8_t> payload;
    std::uint16_t ms;
  };
  // Payloads shorter than two bytes give the 300 ms default. Otherwise the first two bytes are
  // read little-endian and anything after them is ignored. For example, E8 03 gives 0x03E8 = 1000,
  // and E8 03 FF still gives 1000.
  const Case cases[] = {{{}, 300},           {{0x05}, 300},          {{0xE8, 0x03}, 1000}, {{0xE8, 0x03, 0xFF}, 1000},
                        {{0x00, 0x00}, 0},   {{0xFF, 0xFF}, 65535}};
  for (const auto& c : cases) EXPECT_EQ(fade_out_ms(c.payload), c.ms);
  EXPECT_EQ(DEFAULT_FADE_OUT_MS, 300);
}

TEST(CustomPayloads, CoverArtType) {
  struct Case {
    std::vector<std::uint8_t> payload;
    const char* type;
  };
  // Only a payload whose first two bytes are FF then D8 gives "jpg". Everything else falls back to
  // "png": the empty payload, a lone FF, the pair reversed, and other headers.
  const Case cases[] = {
      {{0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10}, "jpg"},
      {{0xFF, 0xD8}, "jpg"},
      {{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A}, "png"},
      {{'G', 'I', 'F', '8', '9', 'a'}, "png"},
      {{0xFF}, "png"},
      {{}, "png"},
      {{0xD8, 0xFF}, "png"},
  };
  for (const auto& c : cases) EXPECT_EQ(cover_art_extension(c.payload), c.type);
}

TEST(CustomKinds, Values) {
  // Pins every kind number so that any renumbering fails here.
  EXPECT_EQ(CUSTOM_EQ_CONFIG, 10);
  EXPECT_EQ(CUSTOM_SPEAKER_EQ, 11);
  EXPECT_EQ(CUSTOM_FADE_OUT, 12);
  EXPECT_EQ(CUSTOM_CONTROL_COMMAND, 13);
  EXPECT_EQ(CUSTOM_TRACK_METADATA, 14);
  EXPECT_EQ(CUSTOM_COVER_ART, 15);
}

}  // namespace
