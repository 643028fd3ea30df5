// The text of a caught exception, for log lines and error reports.
#pragma once

#include <exception>
#include <string>

namespace morvane::app {

// what() of a standard exception (std::bad_alloc gives "std::bad_alloc"),
// "unknown exception" for anything else. Never throws: when the text cannot
// be copied it gives what it can, an empty text at worst.
std::string exception_text(const std::exception_ptr& error) noexcept;

// The operating system's text for a std::system_error ("Too many open
// files", without what() adds in front of it), else exception_text.
std::string system_error_text(const std::exception_ptr& error) noexcept;

}  // namespace morvane::app
