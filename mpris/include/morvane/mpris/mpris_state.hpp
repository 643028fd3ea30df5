// The track, volume and transport state that the MPRIS2 service shows to
// desktop media controllers, and the lock that guards it.
//
// One MprisState exists per run, behind a SharedMprisState: a shared
// handle around a first-come-first-served lock that waits without
// blocking a thread. The D-Bus handlers (on the bus thread) and the
// program's event loop meet only there. Every read or write of a field
// happens with the lock held, and no holder keeps it across a wait.
//
// The event loop keeps the state current and then tells the bus which
// properties changed, after releasing the lock:
//
//   PlayerProperties changed;
//   {
//     MprisStateLock lock = co_await async_lock(state);   // mpris_state_asio.hpp
//     changed = update_from_metadata(*lock, metadata);
//   }
//   state.notify_changed(changed);   // one PropertiesChanged on the bus
#pragma once

#include "morvane/protocol/custom.hpp"
#include "morvane/protocol/track_metadata.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace morvane::mpris {

struct MprisState {
  std::string title;                    // empty: no title given
  std::string artist;                   // empty: no artist given
  std::string album;                    // empty: no album given
  std::optional<std::string> art_path;  // local file of the cover art; never cleared
  std::int64_t duration_ms = 0;         // track length, ms
  std::int64_t position_ms = 0;         // last position the server reported, ms
  std::uint16_t volume = 100;           // percent (the server's value, not clamped)
  std::uint16_t saved_volume = 100;     // level before muting, percent
  bool muted = false;
  bool playing = false;
  bool can_seek = false;
  bool can_go_next = false;
  bool can_go_previous = false;
  bool shuffle = false;
  protocol::RepeatMode loop_status = protocol::RepeatMode::Off;

  friend bool operator==(const MprisState&, const MprisState&) = default;
};

// The player properties whose values come from MprisState and can change.
// Position is not among them: it is never signalled.
enum class PlayerProperty : std::uint8_t {
  CanGoNext,
  CanGoPrevious,
  CanSeek,
  LoopStatus,
  Metadata,
  PlaybackStatus,
  Shuffle,
  Volume,
};
inline constexpr std::size_t PLAYER_PROPERTY_COUNT = 8;

// A set of PlayerProperty.
class PlayerProperties {
 public:
  constexpr PlayerProperties() = default;
  constexpr PlayerProperties(std::initializer_list<PlayerProperty> items) {
    for (auto p : items) insert(p);
  }
  constexpr void insert(PlayerProperty p) { bits_ |= bit(p); }
  [[nodiscard]] constexpr bool contains(PlayerProperty p) const { return (bits_ & bit(p)) != 0; }
  [[nodiscard]] constexpr bool empty() const { return bits_ == 0; }
  constexpr PlayerProperties& operator|=(PlayerProperties other) {
    bits_ |= other.bits_;
    return *this;
  }
  friend constexpr PlayerProperties operator|(PlayerProperties a, PlayerProperties b) { return a |= b; }
  friend constexpr bool operator==(PlayerProperties, PlayerProperties) = default;

 private:
  static constexpr std::uint16_t bit(PlayerProperty p) { return static_cast<std::uint16_t>(1U << static_cast<unsigned>(p)); }
  std::uint16_t bits_ = 0;
};

// The D-Bus property name of p ("CanGoNext", ..., "Volume").
const char* player_property_name(PlayerProperty p) noexcept;

// Copies a server's TrackMetadata into the state: volume (its low 16 bits),
// muted, playing (playback is exactly "playing"), title, artist, album,
// duration_ms, position_ms, can_seek, can_go_next, can_go_previous, shuffle
// and loop_status. art_path and saved_volume are left alone. Returns the
// properties whose D-Bus values changed. Call with the lock held.
PlayerProperties update_from_metadata(MprisState& state, const protocol::TrackMetadata& metadata);

// A volume report of the server: volume and muted are taken over, and
// saved_volume too while not muted. Returns the properties whose D-Bus
// values changed. Call with the lock held.
PlayerProperties set_server_volume(MprisState& state, std::uint16_t volume, bool muted);

// A newly saved cover-art file. Returns the properties whose D-Bus values
// changed. Call with the lock held.
PlayerProperties set_art_path(MprisState& state, std::string path);

namespace detail {
class StateCore;
}

// Ownership of the state lock; releases it when destroyed. Move-only.
class MprisStateLock {
 public:
  MprisStateLock() = default;
  explicit MprisStateLock(std::shared_ptr<detail::StateCore> core) : core_(std::move(core)) {}
  MprisStateLock(MprisStateLock&& other) noexcept = default;
  MprisStateLock& operator=(MprisStateLock&& other) noexcept {
    if (this != &other) {
      unlock();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  MprisStateLock(const MprisStateLock&) = delete;
  MprisStateLock& operator=(const MprisStateLock&) = delete;
  ~MprisStateLock() { unlock(); }

  // Releases the lock now (the next waiter in arrival order gets it).
  void unlock();
  [[nodiscard]] explicit operator bool() const { return core_ != nullptr; }
  MprisState& operator*() const;
  MprisState* operator->() const { return &**this; }

 private:
  std::shared_ptr<detail::StateCore> core_;
};

// A shared handle to the one MprisState and its lock. Copies share the
// state. Thread-safe.
class SharedMprisState {
 public:
  // A new state with the start-up values.
  SharedMprisState();

  // The lock if it is free now.
  [[nodiscard]] std::optional<MprisStateLock> try_lock() const;

  // Waits, blocking this thread, for the lock. Not for event-loop threads.
  [[nodiscard]] MprisStateLock lock_blocking() const;

  // Queues a wait for the lock. `granted` runs exactly once with the lock,
  // either at once (on this thread) or on the thread that releases the lock
  // to it; it must be cheap (post the work somewhere). Waiters get the lock
  // in arrival order. Returns a ticket for cancel_lock.
  std::uint64_t lock_async(std::function<void(MprisStateLock)> granted) const;

  // Withdraws a queued wait. True when it was still queued (its callback
  // is destroyed without running); false when it was already granted.
  bool cancel_lock(std::uint64_t ticket) const;

  // Waits until no lock hand-over is running on any thread: every
  // `granted` callback handed the lock so far has returned and been
  // destroyed. An event loop whose waits are gone (granted or withdrawn)
  // calls it before its executor's context is destroyed, since another
  // thread may still be inside a callback that posts to it. Not from
  // inside a `granted` callback.
  void wait_for_grants() const;

  // Tells the running D-Bus service that these properties changed; it
  // then reads them under the lock and emits one PropertiesChanged for the
  // player interface (changes announced before that signal went out share
  // it). Does nothing for an empty set or when no service listens. Never
  // waits; may be called with or without the lock held.
  void notify_changed(PlayerProperties changed) const;

  // The service's end: receives notify_changed sets (on the notifier's
  // thread; the listener must only post work). nullptr removes it.
  void set_change_listener(std::function<void(PlayerProperties)> listener) const;

  friend bool operator==(const SharedMprisState& a, const SharedMprisState& b) { return a.core_ == b.core_; }

 private:
  std::shared_ptr<detail::StateCore> core_;
};

}  // namespace morvane::mpris
