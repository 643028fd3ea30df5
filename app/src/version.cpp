/*
 * Reports the version string built in as MORVANE_VERSION.
 */
#include "morvane/app/version.hpp"

namespace morvane::app {

std::string_view version() noexcept { return MORVANE_VERSION; }

}  // namespace morvane::app
