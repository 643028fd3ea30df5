// The client-event loop when handling one event throws: the failure is
// logged with the event and the text, and the loop goes on with the next
// event; only the closing of the channel ends it.
#include "morvane/app/client_events.hpp"

#include "morvane/log.hpp"
#include "morvane/protocol/custom.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace morvane::app {
namespace {

using client::ClientEvent;
using ::testing::ElementsAreArray;

// An MPRIS side that throws on the calls the case names.
struct ThrowingMpris final : MprisUpdates {
  bool volume_throws = false;
  bool metadata_throws = false;
  std::vector<std::string> calls;

  asio::awaitable<void> set_server_volume(std::uint16_t volume, bool) override {
    if (volume_throws) throw std::bad_alloc();
    calls.push_back("volume " + std::to_string(volume));
    co_return;
  }
  asio::awaitable<void> apply_metadata(const protocol::TrackMetadata& m) override {
    if (metadata_throws) throw std::runtime_error("bus connection lost");
    calls.push_back("metadata " + m.title);
    co_return;
  }
  asio::awaitable<void> set_art_path(std::string) override { co_return; }
};

std::vector<std::uint8_t> metadata_payload(const std::string& title) {
  const std::string json = R"(["playing","radio",false,"off",")" + title +
                           R"(","Artist","Album",null,null,null,null,null,1000,0,false,null,null,null,null,null,null,null,null,false,false,false,false,50,false])";
  return {json.begin(), json.end()};
}

struct LoopRun {
  bool ended = false;                 // the loop returned (channel closed and drained)
  std::vector<std::string> errors;    // ERROR lines
  std::uint8_t final_percent = 0;     // the mixer's last volume
};

LoopRun run_loop(const std::shared_ptr<ThrowingMpris>& mpris, std::vector<ClientEvent> events) {
  log::ScopedCapture capture;
  auto volume = std::make_shared<audio::SoftwareVolume>();
  auto [tx, rx] = client::make_channel<ClientEvent>(client::EVENT_CHANNEL_CAPACITY);
  for (auto& e : events) tx.try_send(std::move(e));
  tx.reset();
  LoopRun run;
  asio::io_context ctx;
  // Every argument named before the co_await: g++ 12 destroys temporaries
  // built inside a co_await expression twice.
  auto mixer = std::make_shared<audio::Mixer>(audio::Mixer::Software{volume});
  auto rate = std::make_shared<std::atomic<std::uint32_t>>(48000);
  auto eq = std::make_shared<client::Guarded<audio::Equalizer>>();
  auto speaker_eq = std::make_shared<client::Guarded<audio::Equalizer>>();
  auto fade = std::make_shared<audio::FadeState>();
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        co_await handle_client_events(mpris, std::move(rx), mixer, rate, eq, speaker_eq, fade);
        run.ended = true;
      },
      [](std::exception_ptr) {});
  ctx.run();
  for (const auto& r : capture.sink().records()) {
    if (r.level == log::Level::Error) run.errors.push_back(log::format_plain(r));
  }
  run.final_percent = volume->percent.load();
  return run;
}

TEST(ClientEventFailures, AThrowingEventIsLoggedAndTheLoopGoesOnWithTheNext) {
  struct Case {
    std::string name;
    bool volume_throws;
    bool metadata_throws;
    std::vector<std::string> errors;
    std::vector<std::string> mpris_calls;
  };
  const std::vector<Case> cases = {
      {"nothing throws", false, false, {}, {"volume 20", "metadata One", "volume 30"}},
      {"the volume update throws",
       true,
       false,
       {"ERROR morvane_client: Event handling failed event=VolumeChanged error=std::bad_alloc",
        "ERROR morvane_client: Event handling failed event=VolumeChanged error=std::bad_alloc"},
       {"metadata One"}},
      {"the metadata update throws",
       false,
       true,
       {"ERROR morvane_client: Event handling failed event=CustomMessage kind=14 error=bus connection lost"},
       {"volume 20", "volume 30"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto mpris = std::make_shared<ThrowingMpris>();
    mpris->volume_throws = c.volume_throws;
    mpris->metadata_throws = c.metadata_throws;
    std::vector<ClientEvent> events;
    events.emplace_back(ClientEvent::VolumeChanged{20, false});
    events.emplace_back(ClientEvent::CustomMessage{protocol::CUSTOM_TRACK_METADATA, metadata_payload("One")});
    events.emplace_back(ClientEvent::VolumeChanged{30, false});
    const LoopRun run = run_loop(mpris, std::move(events));
    EXPECT_TRUE(run.ended);
    EXPECT_THAT(run.errors, ElementsAreArray(c.errors));
    EXPECT_THAT(mpris->calls, ElementsAreArray(c.mpris_calls));
    // The mixer is set before MPRIS: the last volume reached it either way.
    EXPECT_EQ(run.final_percent, 30);
  }
}

}  // namespace
}  // namespace morvane::app
