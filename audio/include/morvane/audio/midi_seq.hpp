// The MIDI output binding that the MIDI volume mixer uses: a thin layer of
// our own over the ALSA sequencer.
//
// The seam is MidiBackend: the program uses alsa_sequencer(); tests give the
// mixer a backend of their own to check message bytes and port matching
// without a sequencer device.
#pragma once

#include "morvane/error.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace morvane::audio {

// A sequencer port that an output client can connect to.
struct MidiPort {
  int client = 0;
  int port = 0;
  friend bool operator==(const MidiPort&, const MidiPort&) = default;
};

// An output client connected to one destination port.
class MidiConnection {
 public:
  virtual ~MidiConnection() = default;
  // Sends one complete MIDI message.
  virtual Result<void> send(std::span<const std::uint8_t> message) = 0;
};

// An output client of the sequencer, not yet connected.
class MidiOutputClient {
 public:
  virtual ~MidiOutputClient() = default;
  // The ports that accept our output, in the sequencer's order.
  virtual std::vector<MidiPort> ports() = 0;
  // A port's display name; fails when the port cannot be queried.
  virtual Result<std::string> port_name(const MidiPort& port) = 0;
  // Creates our output port `port_name` and connects it to `port`. On
  // success the connection takes over the client; on failure the client
  // stays with the caller, who releases it.
  virtual Result<std::unique_ptr<MidiConnection>> connect(const MidiPort& port, std::string_view port_name) = 0;
};

// Creates output clients.
class MidiBackend {
 public:
  virtual ~MidiBackend() = default;
  virtual Result<std::unique_ptr<MidiOutputClient>> create_output(std::string_view client_name) = 0;
};

// The ALSA sequencer ("default"). Lives for the whole program.
MidiBackend& alsa_sequencer();

}  // namespace morvane::audio
