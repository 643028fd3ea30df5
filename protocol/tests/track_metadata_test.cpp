// TrackMetadata reading: one table of cases with exact texts.
#include "morvane/protocol/track_metadata.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace {

using namespace morvane::protocol;
using nlohmann::ordered_json;

// The sixteen required members, in declaration order.
ordered_json required_members() {
  // ordered_json keeps insertion order, so the dump() text, and the columns computed from it,
  // follow this order.
  ordered_json o;
  o["playback"] = "playing";
  o["source"] = "radio";
  o["shuffle"] = false;
  o["repeat"] = "off";
  o["title"] = "Song";
  o["artist"] = "Band";
  o["album"] = "Record";
  o["duration_ms"] = 180000;
  o["position_ms"] = 1000;
  o["seekable"] = true;
  o["can_playlist_next"] = true;
  o["can_playlist_prev"] = false;
  o["can_next"] = true;
  o["can_prev"] = false;
  o["volume"] = 80;
  o["muted"] = false;
  return o;
}

// The record that required_members() decodes to; TrackMetadata's defaults must match the false
// values and absent members in that text, because the test compares whole records.
TrackMetadata required_record() {
  TrackMetadata m;
  m.playback = "playing";
  m.source = "radio";
  m.repeat = RepeatMode::Off;
  m.title = "Song";
  m.artist = "Band";
  m.album = "Record";
  m.duration_ms = 180000;
  m.position_ms = 1000;
  m.seekable = true;
  m.can_playlist_next = true;
  m.can_next = true;
  m.volume = 80;
  return m;
}

// All 29 in declaration order, as an array.
std::string full_array(std::size_t count = 29) {
  const std::vector<std::string> values = {
      R"("playing")", R"("radio")", "true",  R"("track")", R"("Song")", R"("Band")", R"("Record")", R"("AA")",
      "null",         "2001",       "3",     "1",          "-1",        "0",         "false",        R"("http://x/c.jpg")",
      "320",          R"("audio/flac")", "18446744073709551615", "10", "2", R"("Mix")", "7", "false", "false", "false",
      "false",        "-2147483648", "true"};
  std::string out = "[";
  // A count below 29 drops trailing values, giving an array too short for the record.
  for (std::size_t i = 0; i < count; ++i) out += (i ? "," : "") + values[i];
  return out + "]";
}

// When expected is set, the input must decode to it; otherwise error holds the exact message text.
struct Case {
  std::string name;
  std::string input;
  std::optional<TrackMetadata> expected;
  std::string error = {};
};

// " at line 1 column N", N being the bytes up to and including the first
// occurrence of `marker` (the token at which reading stops).
std::string at(const std::string& input, const std::string& marker) {
  const auto pos = input.find(marker);
  // A marker missing from the input is flagged here, since npos would otherwise produce a
  // meaningless column.
  EXPECT_NE(pos, std::string::npos) << marker;
  return " at line 1 column " + std::to_string(pos + marker.size());
}
// The column equals the input length, so the error is placed at the last byte, as when a field is
// found missing only at the closing brace.
std::string at_end(const std::string& input) { return " at line 1 column " + std::to_string(input.size()); }

// Assigning to an existing key keeps its position in the dump, and a new key is appended at the
// end.
std::string with(const char* key, const ordered_json& value) {
  ordered_json o = required_members();
  o[key] = value;
  return o.dump();
}

// Erasing keys shifts the later members forward, so error columns must be computed from the
// returned text.
std::string without(const std::vector<const char*>& keys) {
  ordered_json o = required_members();
  for (const auto* k : keys) o.erase(k);
  return o.dump();
}

TEST(TrackMetadata, ReadingCases) {
  // full mirrors full_array() value by value; shuffle, repeat, muted and the extreme numbers
  // differ from required_record(), so every array position is checked.
  TrackMetadata full;
  full.playback = "playing";
  full.source = "radio";
  full.shuffle = true;
  full.repeat = RepeatMode::Track;
  full.title = "Song";
  full.artist = "Band";
  full.album = "Record";
  full.album_artist = "AA";
  full.year = 2001;
  full.track_number = 3;
  full.disc_number = 1;
  full.duration_ms = -1;
  full.position_ms = 0;
  full.cover_url = "http://x/c.jpg";
  full.bitrate_kbps = 320;
  full.content_type = "audio/flac";
  full.track_index = 18446744073709551615ULL;
  full.track_count = 10;
  full.playlist = 2;
  full.playlist_name = "Mix";
  full.playlist_total = 7;
  // Written as a subtraction because the literal 2147483648 does not fit in int before negation.
  full.volume = -2147483647 - 1;
  full.muted = true;

  TrackMetadata track = required_record();
  track.repeat = RepeatMode::Track;
  TrackMetadata min_volume = required_record();
  min_volume.volume = -2147483647 - 1;
  TrackMetadata big_index = required_record();
  big_index.track_index = 18446744073709551615ULL;
  TrackMetadata year_zero = required_record();
  year_zero.year = 0;
  TrackMetadata negative_duration = required_record();
  negative_duration.duration_ms = -1;

  // An unknown member nested 200 objects deep must be read through and skipped without failing.
  std::string deep;
  for (int i = 0; i < 200; ++i) deep += R"({"a":)";
  deep += "1";
  deep += std::string(200, '}');

  // Compact dump text with no spaces, so every column below counts only JSON characters.
  const std::string required = required_members().dump();
  const std::string a28 = full_array(28);
  // Inserts ,1 just before the closing bracket, giving 30 values, so the error points at the value
  // after the 29th.
  const std::string a30 = full_array().insert(full_array().size() - 1, ",1");
  // genre accepts null, but an integer is a type error reported at the 7.
  const std::string genre7 = with("genre", 7);
  const std::string no_source_title = without({"source", "title"});
  // The second title is placed before the first, so the duplicate is reported at the original
  // title key, which follows "off".
  const std::string title_twice = std::string(required).insert(1, R"("title":"Song",)");
  // Keys match case-sensitively: Title is skipped as unknown, so title is still missing.
  const std::string capital_title = without({"title"}).insert(1, R"("Title":"Song",)");
  const std::string repeat_upper = with("repeat", "Track");
  // repeat also reads as a one-member object naming the variant with a null value; a non-null
  // value, an empty object or two members are refused.
  const std::string repeat_one = with("repeat", {{"track", 1}});
  const std::string repeat_null = with("repeat", nullptr);
  const std::string repeat_empty = with("repeat", ordered_json::object());
  const std::string repeat_two = with("repeat", {{"track", nullptr}, {"off", nullptr}});
  const std::string repeat_number = with("repeat", 1);
  // 2147483648 is one above the largest i32.
  const std::string volume_big = with("volume", 2147483648LL);
  // A second complete object right after the first is refused as trailing characters.
  const std::string two_objects = required + "{}";

  // Each error gives the line and column where reading stopped. Unknown members are skipped even
  // when they hold numbers beyond double range, but malformed JSON inside them still fails. A
  // record holding only unknown members fails on the first required field, playback, while 1e400
  // in the known year field overflows. A trailing line feed is accepted; a NUL, a second value or
  // a leading byte-order mark is not.
  const std::vector<Case> cases = {
      {"required only", required, required_record()},
      {"array of 29", full_array(), full},
      {"array of 28", a28, std::nullopt, "invalid length 28, expected struct TrackMetadata with 29 elements" + at_end(a28)},
      {"array of 30", a30, std::nullopt, "trailing characters" + at(a30, "true,1")},
      {"genre null", with("genre", nullptr), required_record()},
      {"genre 7", genre7, std::nullopt, "invalid type: integer `7`, expected a string" + at(genre7, "\"genre\":7")},
      {"missing source and title", no_source_title, std::nullopt, "missing field `source`" + at_end(no_source_title)},
      {"title twice", title_twice, std::nullopt, "duplicate field `title`" + at(title_twice, "\"off\",\"title\"")},
      {"Title skipped", std::string(required).insert(1, R"("Title":[1,2],)"), required_record()},
      {"capital Title only", capital_title, std::nullopt, "missing field `title`" + at_end(capital_title)},
      {"extra member 200 deep", std::string(required).insert(1, R"("x":)" + deep + ","), required_record()},
      {"extra member 1e400", std::string(required).insert(1, R"("x":1e400,)"), required_record()},
      {"extra member [-1e400]", std::string(required).insert(1, R"("x":[-1e400],)"), required_record()},
      {"only an extra member 1e400", R"({"x":1e400})", std::nullopt, "missing field `playback` at line 1 column 11"},
      {"year 1e400", R"({"year":1e400})", std::nullopt, "number overflow parsing '1e400' at line 1 column 13"},
      {"extra member bare word", std::string(required).insert(1, R"("x":word,)"), std::nullopt,
       "syntax error while parsing value - invalid literal; last read: '\"x\":w' at line 1 column 6"},
      {"extra member unterminated string", R"({"x":"abc)", std::nullopt,
       "syntax error while parsing value - invalid string: missing closing quote; last read: '\"abc' at line 1 column 9"},
      {"repeat track", with("repeat", "track"), track},
      {"repeat object", with("repeat", {{"track", nullptr}}), track},
      {"repeat Track", repeat_upper, std::nullopt,
       "unknown variant `Track`, expected one of `off`, `track`, `playlist`" + at(repeat_upper, "\"Track\"")},
      {"repeat object with 1", repeat_one, std::nullopt, "invalid type: integer `1`, expected unit" + at(repeat_one, "{\"track\":1")},
      {"repeat null", repeat_null, std::nullopt, "invalid type: null, expected enum RepeatMode" + at(repeat_null, "\"repeat\":null")},
      {"repeat empty object", repeat_empty, std::nullopt,
       "invalid length 0, expected a map with a single key" + at(repeat_empty, "\"repeat\":{}")},
      {"repeat two members", repeat_two, std::nullopt,
       "invalid length 2, expected a map with a single key" + at(repeat_two, "\"off\"")},
      {"repeat number", repeat_number, std::nullopt, "invalid type: integer `1`, expected enum RepeatMode" + at(repeat_number, "\"repeat\":1")},
      {"volume 2^31", volume_big, std::nullopt, "invalid value: integer `2147483648`, expected i32" + at(volume_big, "2147483648")},
      {"volume -2^31", with("volume", -2147483648LL), min_volume},
      {"duration 2^63", R"({"duration_ms":9223372036854775808})", std::nullopt,
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 34"},
      {"duration -1", with("duration_ms", -1), negative_duration},
      {"duration 5.0", R"({"duration_ms":5.0})", std::nullopt, "invalid type: floating point `5.0`, expected i64 at line 1 column 18"},
      {"year -1", R"({"year":-1})", std::nullopt, "invalid value: integer `-1`, expected u32 at line 1 column 10"},
      {"year -0", std::string(required).insert(1, R"("year":-0,)"), year_zero},
      {"track_index max", with("track_index", 18446744073709551615ULL), big_index},
      {"track_index 2^64", R"({"track_index":18446744073709551616})", std::nullopt,
       "invalid value: integer `18446744073709551616`, expected u64 at line 1 column 35"},
      {"line feed after", required + "\n", required_record()},
      {"NUL and a second object after", required + std::string(1, '\0') + "{}", std::nullopt,
       "trailing characters" + at_end(required + '\0')},
      {"second object after", two_objects, std::nullopt, "trailing characters" + at(two_objects, "}{")},
      {"invalid UTF-8 in title", "{\"title\":\"\xC3\x28\"}", std::nullopt,
       "syntax error while parsing value - invalid string: ill-formed UTF-8 byte; last read: '\"\xEF\xBF\xBD(' at line 1 column 12"},
      {"empty", "", std::nullopt,
       "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at line 1 column 0"},
      {"whitespace only", " \n ", std::nullopt,
       "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at line 2 column 1"},
      {"string", R"("x")", std::nullopt, R"(invalid type: string "x", expected struct TrackMetadata at line 1 column 3)"},
      {"byte-order mark", "\xEF\xBB\xBF" + required, std::nullopt, "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // deserialize takes raw bytes, so the text is copied byte for byte, including an embedded NUL
    // and ill-formed UTF-8.
    const std::vector<std::uint8_t> payload(c.input.begin(), c.input.end());
    const auto r = TrackMetadata::deserialize(payload);
    if (c.expected) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, *c.expected);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(TrackMetadata, KeyMatching) {
  // Keys map to their declaration index, 0 to 28; anything unmatched, including a wrong case and
  // the empty key, gives 29, one past the last.
  EXPECT_EQ(match_track_metadata_key("playback"), 0U);
  EXPECT_EQ(match_track_metadata_key("repeat"), 3U);
  EXPECT_EQ(match_track_metadata_key("muted"), 28U);
  EXPECT_EQ(match_track_metadata_key("Title"), 29U);
  EXPECT_EQ(match_track_metadata_key(""), 29U);
}

}  // namespace
