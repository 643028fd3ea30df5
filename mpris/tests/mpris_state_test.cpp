/*
 * Checks MprisState's start-up values and the free functions that update it (update_from_metadata,
 * set_server_volume, set_art_path), each of which returns the set of PlayerProperties whose shown
 * value changed, plus SharedMprisState's queued lock and change listener. Each test builds a
 * state, applies updates in a fixed order and compares both the fields and the returned set; since
 * every result is measured against the state the previous call left, the order of calls within a
 * test is part of what it checks.
 */
#include "morvane/mpris/mpris_state.hpp"
#include "morvane/mpris/player_values.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace morvane::mpris {
namespace {

using P = PlayerProperty;

// A full track whose volume of 100 equals the start-up volume, so applying it to a fresh state
// does not report Volume.
protocol::TrackMetadata metadata() {
  protocol::TrackMetadata m;
  m.playback = "playing";
  m.title = "Song";
  m.artist = "Band";
  m.album = "Record";
  m.duration_ms = 1000;
  m.position_ms = 10;
  m.volume = 100;
  return m;
}

TEST(MprisState, StartUpValues) {
  const MprisState s;
  EXPECT_EQ(s.title, "");
  EXPECT_EQ(s.volume, 100);
  EXPECT_EQ(s.saved_volume, 100);
  EXPECT_FALSE(s.muted);
  EXPECT_FALSE(s.playing);
  EXPECT_EQ(s.loop_status, protocol::RepeatMode::Off);
  EXPECT_FALSE(s.art_path.has_value());
}

TEST(UpdateFromMetadata, CopiesFieldsAndWrapsVolume) {
  struct Case {
    std::int32_t volume;
    std::string playback;
    std::uint16_t expected_volume;
    bool expected_playing;
  };
  // The volume wraps into 16 bits: -1 becomes 65535 and 70000 becomes 70000 - 65536 = 4464; only
  // the exact text "playing" counts as playing, so "Playing" and an empty text do not.
  const Case cases[] = {
      {-1, "playing", 65535, true},
      {70000, "paused", 4464, false},
      {55, "Playing", 55, false},
      {0, "", 0, false},
  };
  for (const auto& c : cases) {
    MprisState s;
    // art_path and saved_volume are set to values the metadata does not carry, to show the update
    // leaves them alone.
    s.art_path = "/tmp/a.png";
    s.saved_volume = 33;
    auto m = metadata();
    m.volume = c.volume;
    m.playback = c.playback;
    m.seekable = true;
    m.can_next = true;
    m.can_prev = false;
    m.shuffle = true;
    m.repeat = protocol::RepeatMode::Playlist;
    m.muted = true;
    update_from_metadata(s, m);
    EXPECT_EQ(s.volume, c.expected_volume);
    EXPECT_EQ(s.playing, c.expected_playing);
    EXPECT_EQ(s.title, "Song");
    EXPECT_EQ(s.artist, "Band");
    EXPECT_EQ(s.album, "Record");
    EXPECT_EQ(s.duration_ms, 1000);
    EXPECT_EQ(s.position_ms, 10);
    EXPECT_TRUE(s.can_seek);
    EXPECT_TRUE(s.can_go_next);
    EXPECT_FALSE(s.can_go_previous);
    EXPECT_TRUE(s.shuffle);
    EXPECT_TRUE(s.muted);
    EXPECT_EQ(s.loop_status, protocol::RepeatMode::Playlist);
    EXPECT_EQ(s.art_path, "/tmp/a.png");  // not touched
    EXPECT_EQ(s.saved_volume, 33);         // not touched
  }
}

TEST(UpdateFromMetadata, ReportsExactlyTheChangedValues) {
  MprisState s;
  // From start-up: title etc. appear, playing, length; volume 100 stays 1.0.
  EXPECT_EQ(update_from_metadata(s, metadata()), (PlayerProperties{P::Metadata, P::PlaybackStatus}));
  // Only the position moves: nothing to signal.
  auto m = metadata();
  m.position_ms = 5000;
  EXPECT_TRUE(update_from_metadata(s, m).empty());
  m.can_next = true;
  m.repeat = protocol::RepeatMode::Track;
  m.volume = 40;
  // CanGoNext goes false to true, LoopStatus Off to Track, and Volume shows 0.4 instead of 1.0;
  // the earlier position change reported nothing.
  EXPECT_EQ(update_from_metadata(s, m), (PlayerProperties{P::CanGoNext, P::LoopStatus, P::Volume}));
  // Muted at 40 shows 0.0; muted with another volume still shows 0.0.
  m.muted = true;
  EXPECT_EQ(update_from_metadata(s, m), (PlayerProperties{P::Volume}));
  m.volume = 90;
  EXPECT_TRUE(update_from_metadata(s, m).empty());
  m.shuffle = true;
  m.seekable = true;
  m.can_prev = true;
  EXPECT_EQ(update_from_metadata(s, m), (PlayerProperties{P::Shuffle, P::CanSeek, P::CanGoPrevious}));
  // A title that differs only after a NUL byte shows the same text.
  m.title = std::string("Song\0x", 6);
  EXPECT_TRUE(update_from_metadata(s, m).empty());
}

TEST(ServerUpdates, VolumeAndCoverArt) {
  MprisState s;
  EXPECT_TRUE(set_server_volume(s, 100, false).empty());
  // 300 unmuted shows 3.0 instead of 1.0 and is also stored as the saved level.
  EXPECT_EQ(set_server_volume(s, 300, false), (PlayerProperties{P::Volume}));
  EXPECT_EQ(s.saved_volume, 300);
  EXPECT_EQ(set_server_volume(s, 20, true), (PlayerProperties{P::Volume}));
  EXPECT_EQ(s.saved_volume, 300);  // a muted report keeps the saved level
  EXPECT_EQ(s.volume, 20);
  // The cover is part of the metadata map, so a new path reports Metadata and the same path again
  // reports nothing.
  EXPECT_EQ(set_art_path(s, "/tmp/c.jpg"), (PlayerProperties{P::Metadata}));
  EXPECT_TRUE(set_art_path(s, "/tmp/c.jpg").empty());
  EXPECT_EQ(s.art_path, "/tmp/c.jpg");
}

TEST(StateLock, WaitersGetTheLockInArrivalOrder) {
  SharedMprisState state;
  auto held = state.try_lock();
  ASSERT_TRUE(held.has_value());
  EXPECT_FALSE(state.try_lock().has_value());
  std::vector<int> order;
  // Each waiter's lock is moved out of its callback, so it stays held after the callback returns
  // and the next waiter is served only when the test unlocks it.
  std::vector<MprisStateLock> granted(3);
  for (int i = 0; i < 3; ++i) {
    state.lock_async([&, i](MprisStateLock lock) {
      order.push_back(i);
      lock->volume = static_cast<std::uint16_t>(i);
      granted[static_cast<std::size_t>(i)] = std::move(lock);
    });
  }
  const auto ticket = state.lock_async([&](MprisStateLock) { order.push_back(99); });
  // The cancelled waiter leaves the queue, so it is never called; cancelling the same ticket again
  // after the queue drains returns false.
  EXPECT_TRUE(state.cancel_lock(ticket));
  EXPECT_TRUE(order.empty());
  // Unlocking hands the lock straight to the first waiter and runs its callback inside this call,
  // so order is already {0} on the next line.
  held->unlock();
  ASSERT_EQ(order, (std::vector<int>{0}));
  // A newcomer cannot overtake the queued waiters.
  EXPECT_FALSE(state.try_lock().has_value());
  granted[0].unlock();
  granted[0].unlock();  // a second unlock does nothing
  EXPECT_EQ(order, (std::vector<int>{0, 1}));
  granted[1].unlock();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  granted[2].unlock();
  auto again = state.try_lock();
  ASSERT_TRUE(again.has_value());
  // Each waiter wrote its own index into volume, so the last one granted leaves 2.
  EXPECT_EQ((*again)->volume, 2);
  EXPECT_FALSE(state.cancel_lock(ticket));
}

TEST(StateLock, NotifyReachesTheListenerOnlyForChanges) {
  SharedMprisState state;
  std::vector<PlayerProperties> seen;
  state.notify_changed(PlayerProperties{P::Volume});  // no listener: nothing happens
  state.set_change_listener([&](PlayerProperties p) { seen.push_back(p); });
  // An empty set is not passed to the listener, and clearing the listener with nullptr stops later
  // notices.
  state.notify_changed({});
  state.notify_changed(PlayerProperties{P::Metadata});
  state.set_change_listener(nullptr);
  state.notify_changed(PlayerProperties{P::Shuffle});
  ASSERT_EQ(seen.size(), 1U);
  EXPECT_EQ(seen[0], (PlayerProperties{P::Metadata}));
}

}  // namespace
}  // namespace morvane::mpris
