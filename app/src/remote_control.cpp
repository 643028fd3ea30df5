#include "morvane/app/remote_control.hpp"

#include "morvane/mpris/mpris_service.hpp"
#include "morvane/mpris/mpris_service_asio.hpp"
#include "morvane/mpris/mpris_state.hpp"
#include "morvane/mpris/mpris_state_asio.hpp"

#include <asio/use_awaitable.hpp>

namespace morvane::app {

namespace {

// The client-event loop's updates on the MPRIS state: each takes the lock
// (first come, first served, without blocking a thread), changes the
// state, releases the lock, then has the service signal what changed.
class MprisStateUpdates final : public MprisUpdates {
 public:
  explicit MprisStateUpdates(mpris::SharedMprisState state) : state_(std::move(state)) {}

  asio::awaitable<void> set_server_volume(std::uint16_t volume, bool muted) override {
    mpris::PlayerProperties changed;
    {
      mpris::MprisStateLock lock = co_await mpris::async_lock(state_);
      changed = mpris::set_server_volume(*lock, volume, muted);
    }
    state_.notify_changed(changed);
  }

  asio::awaitable<void> apply_metadata(const protocol::TrackMetadata& metadata) override {
    mpris::PlayerProperties changed;
    {
      mpris::MprisStateLock lock = co_await mpris::async_lock(state_);
      changed = mpris::update_from_metadata(*lock, metadata);
    }
    state_.notify_changed(changed);
  }

  asio::awaitable<void> set_art_path(std::string path) override {
    mpris::PlayerProperties changed;
    {
      mpris::MprisStateLock lock = co_await mpris::async_lock(state_);
      changed = mpris::set_art_path(*lock, std::move(path));
    }
    state_.notify_changed(changed);
  }

 private:
  mpris::SharedMprisState state_;
};

}  // namespace

asio::awaitable<Result<RemoteControl>> start_remote_control(client::Sender<client::ClientCommand> commands) {
  // The caller goes on with or without MPRIS, so even a failure to begin
  // the wait or to wrap the running service (no memory) is an error
  // result, not an exception; the service then ends with its handle.
  Result<mpris::MprisHandle> started;
  try {
    started = co_await mpris::async_start_mpris(std::move(commands));
  } catch (const std::exception& e) {
    co_return std::unexpected(Error(std::string("D-Bus start-up failed: ") + e.what()));
  }
  if (!started) co_return std::unexpected(std::move(started.error()));
  try {
    auto handle = std::make_shared<mpris::MprisHandle>(std::move(*started));
    RemoteControl remote;
    remote.updates = std::make_shared<MprisStateUpdates>(handle->state());
    remote.service = std::move(handle);
    co_return remote;
  } catch (const std::exception& e) {
    co_return std::unexpected(Error(std::string("D-Bus start-up failed: ") + e.what()));
  }
}

}  // namespace morvane::app
