/*
 * Checks the pure conversions between the player state and what the bus carries: text cleaned for
 * the bus, the metadata map, file URLs for cover art, shown loop, playback and volume values,
 * volume and seek writes from a controller, the bus address choice and the candidate bus names.
 * Most tests are tables of Case values run through one function; one test changes the process
 * working directory for a call and restores it before asserting.
 */
#include "morvane/mpris/mpris_service.hpp"
#include "morvane/mpris/player_values.hpp"

#include "support/process.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>

namespace morvane::mpris {
namespace {

TEST(DbusSafeText, CutsAtNulAndReplacesWhatTheBusRefuses) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Text is cut at the first NUL; noncharacters (U+FFFE, U+FFFF, U+FDD0 to U+FDEF, and the last
  // two code points of each plane) become U+FFFD, while U+FDF0, just past that range, stays.
  // Ill-formed bytes are replaced per maximal subpart: the surrogate gives three replacements, the
  // truncated two-byte start gives one.
  const Case cases[] = {
      {"plain", "plain"},
      {"Café ☕ 𝄞", "Café ☕ 𝄞"},
      {std::string("ab\0cd", 5), "ab"},
      {"\xEF\xBF\xBE", "\xEF\xBF\xBD"},                 // U+FFFE
      {"x\xEF\xBF\xBFy", "x\xEF\xBF\xBDy"},             // U+FFFF
      {"\xEF\xB7\x90", "\xEF\xBF\xBD"},                 // U+FDD0
      {"\xEF\xB7\xAF", "\xEF\xBF\xBD"},                 // U+FDEF
      {"\xEF\xB7\xB0", "\xEF\xB7\xB0"},                 // U+FDF0 is a character
      {"\xF0\x9F\xBF\xBE", "\xEF\xBF\xBD"},             // U+1FFFE
      {"\xF4\x8F\xBF\xBF", "\xEF\xBF\xBD"},             // U+10FFFF
      {"\xC3\x28", "\xEF\xBF\xBD("},                    // bad continuation
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate: three ill-formed bytes
      {"\xE2\x82", "\xEF\xBF\xBD"},                     // truncated sequence: one maximal subpart
      {"\xFF", "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(dbus_safe_text(c.in), c.out) << c.in;
}

// is_valid_utf8 is stricter only about structure: a noncharacter passes here although
// dbus_safe_text replaces it, while a stray 0xFF or a lone lead byte fails.
TEST(DbusSafeText, Utf8CheckAcceptsNoncharactersButNotBrokenBytes) {
  EXPECT_TRUE(is_valid_utf8("unix:path=/tmp/x"));
  EXPECT_TRUE(is_valid_utf8("\xEF\xBF\xBE"));
  EXPECT_FALSE(is_valid_utf8("\xFF\xFE"));
  EXPECT_FALSE(is_valid_utf8("\xC3"));
}

// A state with only the track fields set, everything else at start-up values.
MprisState with_track(std::string title, std::string artist, std::string album, std::int64_t duration_ms,
                      std::optional<std::string> art_path = std::nullopt) {
  MprisState s;
  s.title = std::move(title);
  s.artist = std::move(artist);
  s.album = std::move(album);
  s.duration_ms = duration_ms;
  s.art_path = std::move(art_path);
  return s;
}

TEST(MetadataValue, KeysOnlyForWhatWasGiven) {
  struct Case {
    MprisState state;
    MetadataValue expected;
  };
  const std::int64_t min64 = std::numeric_limits<std::int64_t>::min();
  // A key appears only for a non-empty text after cutting at NUL and for a positive length in
  // microseconds. Worked wraps: 9223372036854776 x 1000 exceeds 2^63 - 1 and turns negative;
  // 18446744073709552000 minus 2^64 leaves 384; the minimum int64 times 1000 is a multiple of 2^64
  // and wraps to 0, so no key.
  const Case cases[] = {
      {MprisState{}, {}},
      {with_track("T", "", "", 0), {.title = "T"}},
      {with_track("", "A", "B", 1), {.artist = "A", .album = "B", .length_us = 1000}},
      {with_track("", "", "", -1), {}},
      // 9223372036854776 ms x 1000 wraps to a negative product: no length.
      {with_track("", "", "", 9223372036854776), {}},
      // 18446744073709552 ms x 1000 wraps (mod 2^64) to 384 us: present.
      {with_track("", "", "", static_cast<std::int64_t>(18446744073709552LL)), {.length_us = 384}},
      {with_track("", "", "", min64), {}},
      // The usual cover path stays byte for byte; what a URL path cannot
      // hold is percent-encoded.
      {with_track("", "", "", 0, "/tmp/morvane-cover-1700000000123.jpg"),
       {.art_url = "file:///tmp/morvane-cover-1700000000123.jpg"}},
      {with_track("", "", "", 0, "/tmp/my cover é.png"), {.art_url = "file:///tmp/my%20cover%20%C3%A9.png"}},
      {with_track("\xEF\xBF\xBE", "\xEF\xB7\x90", "", 0), {.title = "\xEF\xBF\xBD", .artist = "\xEF\xBF\xBD"}},
      // A text that starts with NUL is empty once cut there: no key, like an empty text.
      {with_track(std::string("\0T", 2), std::string("\0A", 2), std::string("\0", 1), 0), {}},
      {with_track(std::string("T\0x", 3), "", std::string("B\0", 2), 0), {.title = "T", .album = "B"}},
      // The artwork key follows the path's presence; a NUL is encoded like
      // any other byte a URL path cannot hold.
      {with_track("", "", "", 0, std::string("/tmp/c\0.png", 11)), {.art_url = "file:///tmp/c%00.png"}},
  };
  // Fields are compared one by one so a failure names the field; the duration is printed with the
  // length check.
  for (const auto& c : cases) {
    const MetadataValue got = metadata_value(c.state);
    EXPECT_EQ(got.title, c.expected.title);
    EXPECT_EQ(got.artist, c.expected.artist);
    EXPECT_EQ(got.album, c.expected.album);
    EXPECT_EQ(got.length_us, c.expected.length_us) << c.state.duration_ms;
    EXPECT_EQ(got.art_url, c.expected.art_url);
  }
}

TEST(FileUrl, EncodesWhatAUrlPathCannotHoldAndMakesPathsAbsolute) {
  struct Case {
    std::string path;
    std::string working_directory;
    std::string url;
  };
  // An absolute path ignores the working directory; a relative one is appended to it with a '/'
  // only when the directory lacks a trailing one, and the joined path is encoded as a whole,
  // including a space in the directory. Nothing is normalised, so "./c.png" under "/" keeps its
  // "./".
  const Case cases[] = {
      {"/tmp/morvane-cover-1.jpg", "/ignored", "file:///tmp/morvane-cover-1.jpg"},
      {"/a/b", "", "file:///a/b"},
      // Unreserved characters, sub-delimiters, ':' and '@' stay.
      {"/x/AZaz09-._~!$&'()*+,;=:@/y", "", "file:///x/AZaz09-._~!$&'()*+,;=:@/y"},
      // The URL's own delimiters, '%' and space; the other ASCII signs.
      {"/t/a#b?c%d e", "", "file:///t/a%23b%3Fc%25d%20e"},
      {"/t/\"<>[]\\^`{|}", "", "file:///t/%22%3C%3E%5B%5D%5C%5E%60%7B%7C%7D"},
      // Controls and DEL.
      {std::string("/t/\x01\n\x7F", 6), "", "file:///t/%01%0A%7F"},
      // Every byte from 0x80 up, as upper-case hex: é, U+FFFD.
      {"/t/\xC3\xA9\xEF\xBF\xBD", "", "file:///t/%C3%A9%EF%BF%BD"},
      // A relative path (an empty or relative TMPDIR) joins the working directory.
      {"morvane-cover-7.png", "/home/user", "file:///home/user/morvane-cover-7.png"},
      {"tmp/morvane-cover-7.png", "/srv/my player", "file:///srv/my%20player/tmp/morvane-cover-7.png"},
      {"./c.png", "/", "file:///./c.png"},
      {"c.png", "/run/", "file:///run/c.png"},
  };
  for (const auto& c : cases) EXPECT_EQ(file_url(c.path, c.working_directory), c.url) << c.path;
}

TEST(MetadataValue, ARelativeCoverPathIsTakenAgainstTheWorkingDirectory) {
  // A working directory whose name needs encoding, kept only for this test.
  morvane::test::TempDir dir;
  // The space and '#' in the name must come out as %20 and %23 in the URL.
  const std::filesystem::path where = dir / "cover dir#1";
  std::filesystem::create_directory(where);
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(where);
  const MetadataValue got = metadata_value(with_track("", "", "", 0, "morvane-cover-42.jpg"));
  const std::optional<std::string> cwd = current_working_directory();
  // The previous directory is restored before any assertion, so a failing ASSERT cannot leave the
  // process in the temporary directory.
  std::filesystem::current_path(before);
  ASSERT_EQ(cwd, where.string());
  ASSERT_TRUE(got.art_url.has_value());
  // The URL must match file_url of the absolute path built by hand from the directory just
  // entered.
  EXPECT_EQ(*got.art_url, file_url(where.string() + "/morvane-cover-42.jpg", {}));
  EXPECT_TRUE(got.art_url->starts_with("file:///")) << *got.art_url;
  EXPECT_TRUE(got.art_url->ends_with("/cover%20dir%231/morvane-cover-42.jpg")) << *got.art_url;
}

TEST(PlayerValues, ShownValues) {
  EXPECT_STREQ(loop_status_text(protocol::RepeatMode::Off), "None");
  EXPECT_STREQ(loop_status_text(protocol::RepeatMode::Track), "Track");
  EXPECT_STREQ(loop_status_text(protocol::RepeatMode::Playlist), "Playlist");
  EXPECT_STREQ(playback_status_text(true), "Playing");
  EXPECT_STREQ(playback_status_text(false), "Stopped");
  // The shown volume is volume / 100 with no upper clamp (65535 gives 655.35) and 0.0 when muted;
  // ms_to_us_wrapping of the int64 maximum wraps to -1000.
  EXPECT_EQ(volume_value(80, true), 0.0);
  EXPECT_EQ(volume_value(80, false), 0.8);
  EXPECT_EQ(volume_value(65535, false), 655.35);
  EXPECT_EQ(ms_to_us_wrapping(-5), -5000);
  EXPECT_EQ(ms_to_us_wrapping(std::numeric_limits<std::int64_t>::max()), -1000);
}

TEST(VolumeWrite, ClampsTruncatesAndMutes) {
  struct Case {
    double v;
    VolumeWrite expected;
  };
  // The value is multiplied by 100, truncated toward zero and clamped to 0 to 100; a result of 0
  // means mute. 0.29 gives 28, 0.009 gives 0 and mutes, NaN mutes, and positive infinity gives 100
  // unmuted.
  const Case cases[] = {
      {0.29, {28, false}},  // 0.29 x 100 is 28.999...
      {0.5, {50, false}},
      {1.0, {100, false}},
      {1.5, {100, false}},
      {0.0, {0, true}},
      {-0.2, {0, true}},
      {0.009, {0, true}},
      {std::nan(""), {0, true}},
      {std::numeric_limits<double>::infinity(), {100, false}},
      {-std::numeric_limits<double>::infinity(), {0, true}},
  };
  for (const auto& c : cases) EXPECT_EQ(volume_write(c.v), c.expected) << c.v;
}

// A mute write keeps the level in volume and saved_volume; after a muted server report of 30,
// muting again puts the saved 70 back into volume, and an unmuted write of 0.42 sets volume 42
// without touching saved_volume.
TEST(VolumeWrite, MutingKeepsTheLevelBeforeMuting) {
  MprisState s;
  s.volume = 70;
  apply_volume_write(s, volume_write(0.0));
  EXPECT_EQ(s.saved_volume, 70);
  EXPECT_EQ(s.volume, 70);
  EXPECT_TRUE(s.muted);
  // A server report with mute set changes volume but not saved_volume.
  set_server_volume(s, 30, true);
  EXPECT_EQ(s.saved_volume, 70);
  apply_volume_write(s, volume_write(0.0));
  EXPECT_EQ(s.volume, 70);
  EXPECT_TRUE(s.muted);
  apply_volume_write(s, volume_write(0.42));
  EXPECT_EQ(s.volume, 42);
  EXPECT_FALSE(s.muted);
  EXPECT_EQ(s.saved_volume, 70);
}

// Only the exact texts "Playlist" and "Track" map to a mode; any other text, in any case or empty,
// gives Off.
TEST(Writes, LoopStatusAndSeek) {
  EXPECT_EQ(loop_status_write("Playlist"), protocol::RepeatMode::Playlist);
  EXPECT_EQ(loop_status_write("Track"), protocol::RepeatMode::Track);
  EXPECT_EQ(loop_status_write("playlist"), protocol::RepeatMode::Off);
  EXPECT_EQ(loop_status_write("None"), protocol::RepeatMode::Off);
  EXPECT_EQ(loop_status_write(""), protocol::RepeatMode::Off);
  struct Case {
    std::int64_t us;
    std::int64_t ms;
  };
  // Seeks are always relative: microseconds divided by 1000, truncated toward zero, so -1500 gives
  // -1 and 999 gives 0.
  const Case cases[] = {{-1500, -1}, {999, 0}, {-5000000, -5000}, {std::numeric_limits<std::int64_t>::min(), -9223372036854775}};
  for (const auto& c : cases) {
    const auto cmd = seek_command(c.us);
    EXPECT_EQ(cmd.kind, protocol::ControlCommand::Kind::Seek);
    EXPECT_FALSE(cmd.position_ms.has_value());
    EXPECT_EQ(cmd.offset_ms, c.ms);
  }
}

// The session address wins whenever it is set and valid UTF-8, even when empty; otherwise the
// system address is used, falling back to the standard system socket path when that is unset too.
TEST(BusChoice, SessionOnlyWhenSetAndValidText) {
  using K = BusChoice::Kind;
  EXPECT_EQ(choose_bus("unix:path=/a", "unix:path=/b"), (BusChoice{K::Session, "unix:path=/a"}));
  EXPECT_EQ(choose_bus(nullptr, "unix:path=/b"), (BusChoice{K::System, "unix:path=/b"}));
  EXPECT_EQ(choose_bus("\xFF\xFE", "unix:path=/b"), (BusChoice{K::System, "unix:path=/b"}));
  EXPECT_EQ(choose_bus(nullptr, nullptr), (BusChoice{K::System, "unix:path=/run/dbus/system_bus_socket"}));
  EXPECT_EQ(choose_bus("", nullptr), (BusChoice{K::Session, ""}));
}

// Ten names: the base name, then the base name with ".instance2" through ".instance10" appended.
TEST(BusNames, FirstNameThenNineFallBacks) {
  const auto names = candidate_bus_names();
  ASSERT_EQ(names.size(), 10U);
  EXPECT_EQ(names[0], "org.mpris.MediaPlayer2.morvane_client");
  EXPECT_EQ(names[0].size(), 37U);
  EXPECT_EQ(names[1], "org.mpris.MediaPlayer2.morvane_client.instance2");
  EXPECT_EQ(names[9], "org.mpris.MediaPlayer2.morvane_client.instance10");
}

}  // namespace
}  // namespace morvane::mpris
