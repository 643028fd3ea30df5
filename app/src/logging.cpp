// Logging set-up: installs the sink and the filter chosen by --logsink,
// --logfilter and MORVANE_LOG, once per process, on the main thread.
#include "morvane/app/logging.hpp"

#include "alsa_log_bridge.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <string_view>

namespace morvane::app {

namespace {

constexpr const char* LOGGING_TARGET = "morvane_client::logging";

std::optional<std::string_view> view_of(const char* value) noexcept {
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
}

// Whether a logger was installed in this process.
std::atomic<bool> g_installed{false};

}  // namespace

Result<void> install_logger(std::shared_ptr<log::Sink> sink, std::shared_ptr<const log::Filter> filter) {
  if (g_installed.exchange(true)) return std::unexpected(Error("Unable to install global subscriber"));
  // The sink first: until the filter changes, the facade's default filter
  // still decides, so no event reaches the new sink under the old rules.
  log::set_sink(std::move(sink));
  log::set_filter(std::move(filter));
  // Only now: the bridge's lines need the logger they go to.
  install_alsa_log_bridge();
  return {};
}

Result<void> install_stderr_logger(bool colours, std::shared_ptr<const log::Filter> filter) {
  return install_logger(std::make_shared<LineSink>(STDERR_FILENO, false, colours), std::move(filter));
}

void emit_syslog_mapped_event() {
  MV_DEBUG(LOGGING_TARGET, "Log sink 'system' mapped to stderr (syslog not available)");
}

Result<void> init_logging(std::string_view logsink, std::string_view logfilter) {
  if (g_installed.load()) return std::unexpected(Error("Unable to install global subscriber"));
  const bool colours = log_colours_enabled(view_of(std::getenv("NO_COLOR")));
  auto opened = open_log_sink(logsink, colours);
  if (!opened) return std::unexpected(std::move(opened.error()));
  LogFilterSelection selection = select_log_filter(logfilter, view_of(std::getenv(LOG_FILTER_ENV)));
  switch (opened->kind) {
    case LogSinkKind::Stderr:
      return install_stderr_logger(colours, std::move(selection.filter));
    case LogSinkKind::System: {
      auto installed = install_stderr_logger(colours, std::move(selection.filter));
      if (installed) emit_syslog_mapped_event();
      return installed;
    }
    case LogSinkKind::Stdout:
    case LogSinkKind::Null:
    case LogSinkKind::File:
      break;
  }
  return install_logger(std::move(opened->sink), std::move(selection.filter));
}

}  // namespace morvane::app
