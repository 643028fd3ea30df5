/*
 * Tests the cover-art helpers: how a file name is built from a directory, a millisecond stamp and
 * an extension, and how TMPDIR picks that directory. They also check that write_cover_file refuses
 * symbolic links and FIFOs but truncates and rewrites regular files, and that CoverArtFiles keeps
 * only the last committed cover. Tests that set TMPDIR unset it again afterwards, so later tests
 * see the fallback.
 */
#include "morvane/app/cover_art.hpp"

#include "support/process.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

namespace morvane::app {
namespace {

namespace fs = std::filesystem;

// A five-byte payload for the write tests; it is only ever compared back byte for byte.
const std::vector<std::uint8_t> kJpeg = {0xFF, 0xD8, 0xFF, 0xE0, 0x00};

TEST(CoverArt, PathNamesAndDirectory) {
  // The name is "morvane-cover-", the stamp, a dot and the extension, joined to the directory.
  // With an empty directory the result is a bare relative name.
  EXPECT_EQ(cover_art_path("/tmp", 1734290619123, "jpg"), fs::path("/tmp/morvane-cover-1734290619123.jpg"));
  EXPECT_EQ(cover_art_path("", 0, "png"), fs::path("morvane-cover-0.png"));
  ::unsetenv("TMPDIR");
  // With TMPDIR unset the directory falls back to /tmp. An empty TMPDIR is returned as it is
  // rather than replaced by the fallback, which the working-directory test below relies on.
  EXPECT_EQ(cover_art_directory(), fs::path("/tmp"));
  ::setenv("TMPDIR", "", 1);
  EXPECT_EQ(cover_art_directory(), fs::path(""));
  ::setenv("TMPDIR", "/var/x", 1);
  EXPECT_EQ(cover_art_directory(), fs::path("/var/x"));
  ::unsetenv("TMPDIR");
  // Only a lower bound is checked, since the exact clock value cannot be predicted.
  const auto before = wall_clock_ms();
  EXPECT_GT(before, 1'600'000'000'000ULL);
}

TEST(CoverArt, WritesOnlyRegularFilesWithoutFollowingLinksOrBlocking) {
  test::TempDir dir;
  const fs::path target = dir / "victim";
  test::write_file(target, "precious");
  const fs::path link = dir / "link.jpg";
  fs::create_symlink(target, link);
  // The final path component is a symlink, so the write must fail rather than reach the target.
  // The expected message is the text of ELOOP.
  auto through_link = write_cover_file(link, kJpeg);
  ASSERT_FALSE(through_link);
  EXPECT_EQ(through_link.error().message(), "Too many levels of symbolic links");
  EXPECT_EQ(test::read_file(target), "precious");

  // A FIFO without a reader: refused at once instead of blocking.
  const fs::path fifo = dir / "fifo.png";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto no_reader = write_cover_file(fifo, kJpeg);
  ASSERT_FALSE(no_reader);
  // This is ENXIO, which a non-blocking write-only open of a FIFO with no reader returns at once.
  EXPECT_EQ(no_reader.error().message(), "No such device or address");
  // With a reader the open succeeds, but a FIFO is no regular file.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  auto with_reader = write_cover_file(fifo, kJpeg);
  ASSERT_FALSE(with_reader);
  EXPECT_EQ(with_reader.error().message(), "not a regular file");
  char c;
  // With no writer left, read gives 0 or fails, so a result of at most 0 shows that no byte went
  // in.
  EXPECT_LE(::read(reader, &c, 1), 0);  // nothing was written into it
  ::close(reader);

  // A regular file is truncated and rewritten, mode 0666 less the mask.
  const fs::path file = dir / "cover.jpg";
  test::write_file(file, "a much longer old content");
  // With umask 022 a new file should get 0666 & ~022 = 0644. The old mask is restored before the
  // checks so later tests are unaffected.
  const mode_t old_mask = ::umask(022);
  ASSERT_TRUE(write_cover_file(file, kJpeg));
  // The old content was longer than the payload, so equality shows a truncation, not an overwrite
  // of the first bytes.
  EXPECT_EQ(test::read_file(file), std::string(kJpeg.begin(), kJpeg.end()));
  const fs::path fresh = dir / "fresh.png";
  // An empty span still creates the file, with size zero.
  ASSERT_TRUE(write_cover_file(fresh, std::span<const std::uint8_t>()));
  ::umask(old_mask);
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644U);
  EXPECT_EQ(st.st_size, 0);
}

TEST(CoverArt, OnlyTheLastCommittedCoverIsKept) {
  test::TempDir dir;
  ::setenv("TMPDIR", dir.path().c_str(), 1);
  // This file follows the cover name pattern but was never written by the object. It must survive,
  // so cleanup touches only files this object committed.
  const fs::path foreign = dir / "morvane-cover-1.jpg";
  test::write_file(foreign, "not ours");
  CoverArtFiles covers;
  std::vector<fs::path> written;
  for (int i = 0; i < 4; ++i) {
    auto path = covers.write(kJpeg);
    ASSERT_TRUE(path);
    written.push_back(*path);
    covers.commit(*path);
    // The 2 ms sleep gives each write a new millisecond stamp and so a new name. Without it two
    // writes could share one path.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // The same name twice (same millisecond): the file stays.
  covers.commit(written.back());
  ::unsetenv("TMPDIR");
  // Each earlier cover was removed when the next one was committed.
  for (std::size_t i = 0; i + 1 < written.size(); ++i) EXPECT_FALSE(fs::exists(written[i])) << i;
  EXPECT_TRUE(fs::exists(written.back()));
  EXPECT_TRUE(fs::exists(foreign));
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++files;
  // Only the foreign file and the last cover remain in the directory.
  EXPECT_EQ(files, 2U);
}

TEST(CoverArt, EmptyTmpdirWritesIntoTheWorkingDirectory) {
  test::TempDir dir;
  const fs::path old_cwd = fs::current_path();
  fs::current_path(dir.path());
  ::setenv("TMPDIR", "", 1);
  CoverArtFiles covers;
  const std::vector<std::uint8_t> one = {1};
  auto path = covers.write(one);
  ::unsetenv("TMPDIR");
  fs::current_path(old_cwd);
  ASSERT_TRUE(path);
  // The path has no directory part, so it resolved against the working directory at write time.
  // That is why the file is looked for inside dir.
  EXPECT_EQ(path->parent_path(), fs::path(""));
  EXPECT_TRUE(fs::exists(dir / path->string()));
}

}  // namespace
}  // namespace morvane::app
