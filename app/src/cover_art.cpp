/*
 * Stores cover art received from the server as files in the temporary directory, each named by the
 * wall-clock millisecond. CoverArtFiles::write picks the path and writes the bytes through
 * write_cover_file. commit then records that file as current and removes the one it replaces, so
 * callers write, publish the new path, and only then commit.
 */
#include "morvane/app/cover_art.hpp"

#include "morvane/protocol/custom.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace morvane::app {

std::filesystem::path cover_art_directory() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr ? std::filesystem::path(dir) : std::filesystem::path("/tmp");
}

std::uint64_t wall_clock_ms() noexcept {
  timespec ts{};
  if (::clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return 0;
  // Example: 1 s and 500000000 ns give 1500; a failing clock gives 0.
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000U + static_cast<std::uint64_t>(ts.tv_nsec) / 1'000'000U;
}

std::filesystem::path cover_art_path(const std::filesystem::path& dir, std::uint64_t unix_ms,
                                     std::string_view extension) {
  // For "/tmp", 1500 and "png" this gives "/tmp/morvane-cover-1500.png"; two covers with the same
  // millisecond and extension share a path, and O_TRUNC makes the second replace the first.
  return dir / fmt::format("morvane-cover-{}.{}", unix_ms, extension);
}

namespace {

Error os_error(int err) { return Error(std::strerror(err)); }

}  // namespace

Result<void> write_cover_file(const std::filesystem::path& path, std::span<const std::uint8_t> payload) {
  // O_NOFOLLOW refuses a symbolic link as the last component, and O_NONBLOCK keeps the open of a
  // FIFO from blocking; the fstat check below then refuses anything that is not a regular file.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(os_error(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(os_error(err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(Error("not a regular file"));
  }
  std::size_t done = 0;
  while (done < payload.size()) {
    const ssize_t n = ::write(fd, payload.data() + done, payload.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(os_error(err));
    }
    if (n == 0) {
      ::close(fd);
      return std::unexpected(os_error(ENOSPC));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0 && errno != EINTR) return std::unexpected(os_error(errno));
  return {};
}

Result<std::filesystem::path> CoverArtFiles::write(std::span<const std::uint8_t> payload) {
  std::filesystem::path path =
      cover_art_path(cover_art_directory(), wall_clock_ms(), protocol::cover_art_extension(payload));
  if (auto written = write_cover_file(path, payload); !written) return std::unexpected(std::move(written.error()));
  return path;
}

void CoverArtFiles::commit(const std::filesystem::path& path) {
  // The old file is removed only when the new path differs; with an identical path it was already
  // overwritten in place.
  if (current_ && *current_ != path) ::unlink(current_->c_str());
  current_ = path;
}

}  // namespace morvane::app
