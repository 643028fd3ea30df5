#pragma once

#include <string_view>

namespace morvane::app {

// The program's version, "0.27.0", from the build.
std::string_view version() noexcept;

}  // namespace morvane::app
