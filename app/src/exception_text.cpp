/*
 * Turns a stored exception into text without throwing. Each function rethrows the pointer inside a
 * try and catches by type. The text is copied through copy_or_empty, which gives an empty string
 * if the copy itself fails.
 */
#include "exception_text.hpp"

#include <system_error>

namespace morvane::app {

namespace {

std::string copy_or_empty(const char* text) noexcept {
  try {
    return text;
  } catch (...) {
    return {};
  }
}

}  // namespace

std::string exception_text(const std::exception_ptr& error) noexcept {
  if (!error) return {};
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return copy_or_empty(e.what());
  } catch (...) {
    return copy_or_empty("unknown exception");
  }
}

std::string system_error_text(const std::exception_ptr& error) noexcept {
  if (!error) return {};
  try {
    std::rethrow_exception(error);
  } catch (const std::system_error& e) {
    try {
      return e.code().message();
    } catch (...) {
      return copy_or_empty(e.what());
    }
  } catch (...) {
    // Not a system_error, so this rethrows the same pointer once more through exception_text.
    return exception_text(error);
  }
}

}  // namespace morvane::app
