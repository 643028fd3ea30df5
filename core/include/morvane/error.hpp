// The project's error value: a display text and a chain of causes.
//
// A fallible operation returns std::expected<T, Error> (or a module's own
// error type that converts to Error). A caller that passes an error upwards
// wraps it with the context a reader of the final report needs:
//
//     if (!body) return std::unexpected(std::move(body.error()).context("reading payload"));
//
// The display text (message()) is the outermost message only; log lines and
// events show that. The whole chain is reachable through cause() and is
// printed once, by report(), at the very top of the program.
#pragma once

#include <fmt/format.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace morvane {

class Error {
 public:
  explicit Error(std::string message);
  Error(std::string message, Error cause);

  // An error carrying the operating system's text for errno value `err` as
  // its cause, under the given context: "opening x" caused by "No such file".
  static Error from_errno(int err, std::string message);

  // The outermost message, without causes.
  [[nodiscard]] const std::string& message() const noexcept { return message_; }

  // The error beneath this one, or nullptr.
  [[nodiscard]] const Error* cause() const noexcept { return cause_.get(); }

  // This error wrapped as the cause of a new one with the given message.
  [[nodiscard]] Error context(std::string message) &&;
  [[nodiscard]] Error context(std::string message) const&;

  // The messages from the outermost to the innermost cause.
  [[nodiscard]] std::vector<std::string> chain() const;

  // The final report: "Error: " and the message; when there are causes, an
  // empty line, "Caused by:" and one line per cause (indented by four spaces
  // when there is one cause, numbered "    0: " when there are several).
  // Ends with a line feed.
  [[nodiscard]] std::string report() const;

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;  // shared: copying an error is cheap
};

template <class T>
using Result = std::expected<T, Error>;

// Wraps the error of a failed result with a context message; passes a value on.
template <class T>
Result<T> with_context(Result<T>&& result, std::string message) {
  if (result) return std::move(result);
  return std::unexpected(std::move(result.error()).context(std::move(message)));
}

}  // namespace morvane

template <>
struct fmt::formatter<morvane::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const morvane::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
