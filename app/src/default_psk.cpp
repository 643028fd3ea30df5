/*
 * Supplies the built-in key that engine_settings uses when no encryption key is given.
 */
#include "morvane/app/default_psk.hpp"

#include "default_psk_value.hpp"

namespace morvane::app {

std::string default_psk() { return MORVANE_DEFAULT_PSK_VALUE; }

}  // namespace morvane::app
