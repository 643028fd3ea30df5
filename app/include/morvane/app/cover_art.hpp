// Cover-art files: each cover message becomes a file in the temporary
// directory, "morvane-cover-<ms since the epoch>.<jpg|png>", whose path is
// then shown as the MPRIS art URL.
//
// The name is predictable and the directory is usually shared, so the file
// is opened without following a link and without blocking
// (O_WRONLY|O_CREAT|O_TRUNC|O_NOFOLLOW|O_NONBLOCK|O_CLOEXEC, mode 0666) and
// written only when it is a regular file: a planted link or FIFO can
// neither redirect nor stall the write. The writer remembers the last file
// it wrote; once a newer cover is in place (and shown), the older file is
// deleted, so a long uptime leaves one cover behind, not thousands. Files
// this writer did not create are never touched.
//
// Used only by the client-event loop (one thread at a time); writes are
// synchronous (a payload is at most 2 MiB).
#pragma once

#include "morvane/error.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace morvane::app {

// The directory for cover files: TMPDIR when set (the empty text too: the
// file name alone, relative to the working directory), else "/tmp".
std::filesystem::path cover_art_directory();

// Whole milliseconds since the Unix epoch on the wall clock; 0 for a clock
// set before the epoch.
std::uint64_t wall_clock_ms() noexcept;

// "<dir>/morvane-cover-<ms>.<ext>" (just the name when `dir` is empty).
std::filesystem::path cover_art_path(const std::filesystem::path& dir, std::uint64_t unix_ms,
                                     std::string_view extension);

// Writes the whole payload to `path` as described above. The error text is
// the operating system's ("Too many levels of symbolic links", ...) or
// "not a regular file".
Result<void> write_cover_file(const std::filesystem::path& path, std::span<const std::uint8_t> payload);

class CoverArtFiles {
 public:
  // Writes a payload to a new cover path (chosen from the clock, the
  // directory and the payload's type) and returns the path. On failure the
  // previous file stays the current one.
  Result<std::filesystem::path> write(std::span<const std::uint8_t> payload);

  // Makes `path` (just returned by write) the current cover: the file
  // written before it is deleted when its path differs. Call it once the
  // new path is shown, so a viewer never points at a deleted file.
  void commit(const std::filesystem::path& path);

  // The path of the current cover, when one was committed.
  [[nodiscard]] const std::optional<std::filesystem::path>& current() const noexcept { return current_; }

 private:
  std::optional<std::filesystem::path> current_;
};

}  // namespace morvane::app
