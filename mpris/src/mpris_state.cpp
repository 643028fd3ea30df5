#include "morvane/mpris/mpris_state.hpp"

#include "morvane/mpris/player_values.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

namespace morvane::mpris {

namespace detail {

// The state with its lock: a flag and a queue of waiters, all under one
// plain mutex that is held only for a few instructions. Releasing the lock
// hands it straight to the oldest waiter, so the order is arrival order
// and a newcomer cannot overtake a waiter that is about to run.
class StateCore : public std::enable_shared_from_this<StateCore> {
 public:
  using Granted = std::function<void(MprisStateLock)>;

  bool try_acquire() {
    std::lock_guard lock(mutex_);
    if (locked_) return false;
    locked_ = true;
    return true;
  }

  // Grants at once (returns 0 after running `granted`) or queues.
  std::uint64_t enqueue(Granted granted) {
    {
      std::lock_guard lock(mutex_);
      if (locked_) {
        const std::uint64_t ticket = ++next_ticket_;
        waiters_.emplace_back(ticket, std::move(granted));
        return ticket;
      }
      locked_ = true;
      ++granting_;
    }
    hand_over(std::move(granted));
    return 0;
  }

  bool cancel(std::uint64_t ticket) {
    Granted dropped;
    std::lock_guard lock(mutex_);
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
      if (it->first == ticket) {
        dropped = std::move(it->second);
        waiters_.erase(it);
        return true;
      }
    }
    return false;
  }

  void release() {
    Granted next;
    {
      std::lock_guard lock(mutex_);
      if (waiters_.empty()) {
        locked_ = false;
        return;
      }
      next = std::move(waiters_.front().second);
      waiters_.pop_front();  // the lock stays taken: it passes to `next`
      ++granting_;
    }
    hand_over(std::move(next));
  }

  // Blocks until no hand-over runs on any thread.
  void wait_for_grants() {
    std::unique_lock lock(mutex_);
    grants_done_.wait(lock, [this] { return granting_ == 0; });
  }

  void set_listener(std::function<void(PlayerProperties)> listener) {
    std::lock_guard lock(listener_mutex_);
    listener_ = std::move(listener);
  }
  void notify(PlayerProperties changed) {
    std::lock_guard lock(listener_mutex_);
    if (listener_) listener_(changed);
  }

  MprisState value;

 private:
  // Runs and destroys one waiter's callback with the lock, then counts the
  // hand-over as done. The callback may hold an executor of the waiter's
  // event loop; wait_for_grants() lets that loop's owner know when no
  // thread touches it any more.
  void hand_over(Granted granted) {
    struct Done {
      StateCore& core;
      ~Done() {
        std::lock_guard lock(core.mutex_);
        if (--core.granting_ == 0) core.grants_done_.notify_all();
      }
    } done{*this};
    Granted callback = std::move(granted);
    granted = nullptr;  // destroyed before `done` counts the hand-over as finished
    callback(MprisStateLock(shared_from_this()));
  }

  std::mutex mutex_;
  bool locked_ = false;
  std::deque<std::pair<std::uint64_t, Granted>> waiters_;
  std::uint64_t next_ticket_ = 0;
  std::size_t granting_ = 0;  // hand-overs running now (callbacks not yet destroyed)
  std::condition_variable grants_done_;
  std::mutex listener_mutex_;
  std::function<void(PlayerProperties)> listener_;
};

}  // namespace detail

void MprisStateLock::unlock() {
  if (core_) {
    auto core = std::move(core_);
    core_.reset();
    core->release();
  }
}

MprisState& MprisStateLock::operator*() const { return core_->value; }

SharedMprisState::SharedMprisState() : core_(std::make_shared<detail::StateCore>()) {}

std::optional<MprisStateLock> SharedMprisState::try_lock() const {
  if (!core_->try_acquire()) return std::nullopt;
  return MprisStateLock(core_);
}

MprisStateLock SharedMprisState::lock_blocking() const {
  std::mutex m;
  std::condition_variable cv;
  std::optional<MprisStateLock> got;
  core_->enqueue([&](MprisStateLock lock) {
    std::lock_guard g(m);
    got.emplace(std::move(lock));
    cv.notify_one();
  });
  std::unique_lock g(m);
  cv.wait(g, [&] { return got.has_value(); });
  return std::move(*got);
}

std::uint64_t SharedMprisState::lock_async(std::function<void(MprisStateLock)> granted) const {
  return core_->enqueue(std::move(granted));
}

bool SharedMprisState::cancel_lock(std::uint64_t ticket) const { return ticket != 0 && core_->cancel(ticket); }

void SharedMprisState::wait_for_grants() const { core_->wait_for_grants(); }

void SharedMprisState::notify_changed(PlayerProperties changed) const {
  if (!changed.empty()) core_->notify(changed);
}

void SharedMprisState::set_change_listener(std::function<void(PlayerProperties)> listener) const {
  core_->set_listener(std::move(listener));
}

const char* player_property_name(PlayerProperty p) noexcept {
  switch (p) {
    case PlayerProperty::CanGoNext: return "CanGoNext";
    case PlayerProperty::CanGoPrevious: return "CanGoPrevious";
    case PlayerProperty::CanSeek: return "CanSeek";
    case PlayerProperty::LoopStatus: return "LoopStatus";
    case PlayerProperty::Metadata: return "Metadata";
    case PlayerProperty::PlaybackStatus: return "PlaybackStatus";
    case PlayerProperty::Shuffle: return "Shuffle";
    case PlayerProperty::Volume: return "Volume";
  }
  return "";
}

namespace {

// Runs a change and reports the properties whose shown values differ.
template <class F>
PlayerProperties changing(MprisState& state, F&& change) {
  const PlayerValues before = player_values(state);
  change(state);
  return changed_properties(before, player_values(state));
}

}  // namespace

PlayerProperties update_from_metadata(MprisState& state, const protocol::TrackMetadata& metadata) {
  return changing(state, [&](MprisState& s) {
    // The low 16 bits, as the field is 16 bits wide: -1 gives 65535.
    s.volume = static_cast<std::uint16_t>(static_cast<std::uint32_t>(metadata.volume) & 0xFFFFU);
    s.muted = metadata.muted;
    s.playing = metadata.playback == "playing";
    s.title = metadata.title;
    s.artist = metadata.artist;
    s.album = metadata.album;
    s.duration_ms = metadata.duration_ms;
    s.position_ms = metadata.position_ms;
    s.can_seek = metadata.seekable;
    s.can_go_next = metadata.can_next;
    s.can_go_previous = metadata.can_prev;
    s.shuffle = metadata.shuffle;
    s.loop_status = metadata.repeat;
  });
}

PlayerProperties set_server_volume(MprisState& state, std::uint16_t volume, bool muted) {
  return changing(state, [&](MprisState& s) {
    s.volume = volume;
    s.muted = muted;
    if (!muted) s.saved_volume = volume;
  });
}

PlayerProperties set_art_path(MprisState& state, std::string path) {
  return changing(state, [&](MprisState& s) { s.art_path = std::move(path); });
}

}  // namespace morvane::mpris
