// The program's asynchronous body: wires the engine, the audio output and
// the remote control together, then runs the engine's reconnect loop.
//
// In order: the Client; the shared audio state (both equalisers, the fade,
// the current sample rate, the software volume) and the mixer; the audio
// side (the pipeline supervisor, or only a drain of the samples channel in
// null-player mode), which is already waiting for a format when the engine
// first connects; the MPRIS service (its failure is a warning, not an
// error); the client-event loop and the signal task; then Client::run,
// awaited here. The spawned tasks are detached, each on a strand of its
// own; they end with the runtime.
#pragma once

#include "morvane/client/client.hpp"
#include "morvane/error.hpp"

#include <asio/awaitable.hpp>

#include <string>

namespace morvane::app {

// Success after a stop; the engine's error when it refused to run (an
// unsupported scheme).
asio::awaitable<Result<void>> async_main(client::ClientSettings settings, std::string mixer, bool null_player);

}  // namespace morvane::app
