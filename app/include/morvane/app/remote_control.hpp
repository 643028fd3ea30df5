// The program's door to the MPRIS service: starts it and gives the
// client-event loop its way into the MPRIS state.
#pragma once

#include "morvane/app/client_events.hpp"
#include "morvane/client/client.hpp"
#include "morvane/error.hpp"

#include <asio/awaitable.hpp>

#include <memory>

namespace morvane::app {

struct RemoteControl {
  std::shared_ptr<MprisUpdates> updates;  // for the client-event loop
  std::shared_ptr<void> service;          // keeps the bus connection and its name for the run
};

// Connects to the bus, claims the name and publishes the objects. The
// error is the service's (its message is what the warning shows).
asio::awaitable<Result<RemoteControl>> start_remote_control(client::Sender<client::ClientCommand> commands);

}  // namespace morvane::app
