/*
 * Errors form a chain: each has a message and an optional shared, immutable cause, and context()
 * wraps the current error as the cause of a new one. chain() lists messages from the outermost
 * error inward, and report() formats that list.
 */
#include "morvane/error.hpp"

#include <cstring>

namespace morvane {

Error::Error(std::string message) : message_(std::move(message)) {}

Error::Error(std::string message, Error cause)
    : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}

Error Error::from_errno(int err, std::string message) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  // The system's text becomes the innermost cause, so the caller's message comes first.
  return Error(std::move(message), Error(text));
}

// The rvalue overload moves this error into the cause; the const& overload copies it.
Error Error::context(std::string message) && { return Error(std::move(message), std::move(*this)); }

Error Error::context(std::string message) const& { return Error(std::move(message), *this); }

std::vector<std::string> Error::chain() const {
  std::vector<std::string> out;
  for (const Error* e = this; e != nullptr; e = e->cause()) out.push_back(e->message());
  return out;
}

namespace {

// Appends `text`, putting `indent` before every line after the first.
void append_indented(std::string& out, std::string_view text, std::string_view indent) {
  for (char c : text) {
    out.push_back(c);
    if (c == '\n') out.append(indent);
  }
}

}  // namespace

std::string Error::report() const {
  std::string out = "Error: ";
  out += message_;
  const auto all = chain();
  if (all.size() > 1) {
    out += "\n\nCaused by:";
    if (all.size() == 2) {
      out += "\n    ";
      append_indented(out, all[1], "    ");
    } else {
      for (std::size_t i = 1; i < all.size(); ++i) {
        // Causes are numbered from 0 and right-aligned to width 5, so the prefix "\n    0: " is
        // seven characters wide. Continuation lines therefore get seven spaces of indent.
        out += fmt::format("\n{:>5}: ", i - 1);
        append_indented(out, all[i], "       ");
      }
    }
  }
  out += '\n';
  return out;
}

}  // namespace morvane
