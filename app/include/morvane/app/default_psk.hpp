#pragma once

#include <string>

namespace morvane::app {

// The pre-shared key the engine gets when --encryption-psk is not given: the
// build setting MORVANE_DEFAULT_PSK, which must match the server's default.
// A secret: never print or log it.
std::string default_psk();

}  // namespace morvane::app
