#include "morvane/log.hpp"

#include <gtest/gtest.h>

namespace morvane::log {
namespace {

// A filter that enables one target at DEBUG and everything else at WARN.
class OneTarget final : public Filter {
 public:
  bool enabled(std::string_view target, Level level) const override {
    return level <= (target == "corvella_client::stream" ? Level::Debug : Level::Warn);
  }
  Level max_level() const override { return Level::Debug; }
};

void log_from_one_site(Level level, int n) {
  // One call site for every level passed in, as in real code with a fixed level.
  if (level == Level::Trace) MV_TRACE("corvella_client::stream", "chunk {}", n);
  if (level == Level::Info) MV_INFO("corvella_client::stream", "info {}", n);
}

TEST(Log, MessageAndFieldsAreDelivered) {
  ScopedCapture capture;
  MV_INFO("corvella_client::controller", "Connected to {}:{}", "host", 1704, kv("attempt", 3), kv("name", "x"));
  auto records = capture.sink().records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, Level::Info);
  EXPECT_EQ(records[0].target, "corvella_client::controller");
  EXPECT_EQ(records[0].message, "Connected to host:1704");
  ASSERT_EQ(records[0].fields.size(), 2u);
  EXPECT_EQ(records[0].fields[0].name, "attempt");
  EXPECT_EQ(records[0].fields[0].value, "3");
  EXPECT_EQ(records[0].fields[1].value, "x");
  EXPECT_EQ(format_plain(records[0]), "INFO corvella_client::controller: Connected to host:1704 attempt=3 name=x");
}

TEST(Log, FilterAppliesPerTargetAndCallSitesFollowChanges) {
  ScopedCapture capture;
  log_from_one_site(Level::Trace, 1);  // enabled: capture traces everything
  set_filter(std::make_shared<OneTarget>());
  log_from_one_site(Level::Trace, 2);  // the cached answer must be refreshed
  MV_DEBUG("corvella_client::stream", "debug on");
  MV_DEBUG("corvella_client::controller", "debug off");
  MV_WARN("corvella_client::controller", "warn on");
  EXPECT_EQ(capture.sink().messages(), (std::vector<std::string>{"chunk 1", "debug on", "warn on"}));
  EXPECT_TRUE(enabled("corvella_client::stream", Level::Debug));
  EXPECT_FALSE(enabled("corvella_client::stream", Level::Trace));
}

TEST(Log, BadFormatStringKeepsTheText) {
  ScopedCapture capture;
  MV_INFO("t", "value {} and {}", 1);
  EXPECT_EQ(capture.sink().messages(), (std::vector<std::string>{"value {} and {}"}));
}

class ThrowingSink final : public Sink {
 public:
  void write(const Record&) override { throw std::runtime_error("disk full"); }
};

TEST(Log, FailingSinkNeverThrowsToTheCaller) {
  ScopedCapture capture;
  set_sink(std::make_shared<ThrowingSink>());
  auto log_once = [] { MV_ERROR("t", "dropped"); };
  EXPECT_NO_THROW(log_once());
}

TEST(Log, DefaultIsInfoToStderr) {
  ScopedCapture capture(Level::Info);
  log_from_one_site(Level::Trace, 1);
  log_from_one_site(Level::Info, 2);
  EXPECT_EQ(capture.sink().messages(), (std::vector<std::string>{"info 2"}));
}

}  // namespace
}  // namespace morvane::log
