// Fuzzes the JSON record readers: the first input byte chooses the record,
// the rest is the JSON text. An accepted handshake record must write and
// read back unchanged.
#include "morvane/protocol/eq_config.hpp"
#include "morvane/protocol/json_bodies.hpp"
#include "morvane/protocol/track_metadata.hpp"

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

using namespace morvane::protocol;

namespace {

template <class T>
void round_trip(std::string_view text) {
  auto record = T::from_json(text);
  if (!record) {
    (void)record.error().display();
    return;
  }
  // The writer replaces nothing here: read texts are valid UTF-8 already.
  auto again = T::from_json(record->serialize());
  if (!again || !(*again == *record)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::span<const std::uint8_t> payload(data + 1, size - 1);
  const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
  switch (data[0] % 6) {
    case 0: round_trip<ClientInfo>(text); break;
    case 1: round_trip<ServerSettings>(text); break;
    case 2: round_trip<Hello>(text); break;
    case 3: round_trip<Auth>(text); break;
    case 4: (void)TrackMetadata::deserialize(payload); break;
    case 5: (void)EqConfig::deserialize(payload); break;
  }
  return 0;
}
